# Boots the probes' initramfs in a QEMU virtual machine (TCG: no hardware
# virtualisation needed) and reads the console: the image must hold the
# probes, the runner, its init and their C library alone, boot, run every
# probe, print a PASS row for each and power the machine off; and run the
# runner with the options the kernel's command line gives after "--".
cmake_policy(SET CMP0057 NEW)
foreach(variable QEMU KERNEL INITRAMFS PROBES SECONDS CPIO)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()
execute_process(COMMAND ${CPIO} -it --quiet INPUT_FILE ${INITRAMFS} OUTPUT_VARIABLE listing
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpio cannot list ${INITRAMFS}")
endif()
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" entries "${listing}")
foreach(entry IN LISTS entries)
  if(NOT entry MATCHES "^(\\.|init|dev|proc|sys|tmp|probes(/.*)?|(usr/)?lib(x?32|64)?(/.*)?)$")
    message(FATAL_ERROR "the image holds ${entry}: it should hold only /init, the probes, "
                        "the runner and their C library")
  endif()
endforeach()
if(NOT "init" IN_LIST entries OR NOT "probes/run-probes" IN_LIST entries)
  message(FATAL_ERROR "the image has no /init or no runner:\n${listing}")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/boot_vm.cmake)
boot_vm(${QEMU} ${KERNEL} ${INITRAMFS} ${SECONDS} "" -accel tcg -m 512)
string(REPLACE "," ";" probes "${PROBES}")
list(LENGTH probes probe_count)
if(NOT console MATCHES "\n${probe_count} passed, 0 failed\nrun-probes exit status: 0\n")
  message(FATAL_ERROR "the probes did not all pass in the virtual machine")
endif()
foreach(probe IN LISTS probes)
  string(REGEX REPLACE "^probe_" "" tag ${probe})
  if(NOT console MATCHES "\n${probe} +PASS +exit 0 +[0-9]+ ms  PASS ${tag}\n")
    message(FATAL_ERROR "no PASS row for ${probe}")
  endif()
endforeach()
if(NOT console MATCHES "reboot: Power down")
  message(FATAL_ERROR "the machine was not powered off by the image's /init")
endif()

boot_vm(${QEMU} ${KERNEL} ${INITRAMFS} ${SECONDS} "-- -q eventfd" -accel tcg -m 512)
if(NOT console MATCHES "\nprobe_eventfd +PASS [^\n]*\n1 passed, 0 failed\nrun-probes exit status: 0\n"
   OR console MATCHES "probe_sem_open")
  message(FATAL_ERROR "the options after -- on the kernel's command line did not reach the runner")
endif()
