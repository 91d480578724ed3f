# Boots the probes' initramfs in a QEMU virtual machine (TCG: no hardware
# virtualisation needed) and reads the console: the image must boot, run
# every probe, print a PASS row for each and power the machine off.
foreach(variable QEMU KERNEL INITRAMFS PROBES SECONDS)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/vm_kernel.cmake)
check_vm_kernel(${KERNEL})

# A machine that hangs is killed when the limit is up.
execute_process(COMMAND ${QEMU} -accel tcg -m 512 -nic none -kernel ${KERNEL} -initrd ${INITRAMFS}
                        -nographic -no-reboot -append "console=ttyS0 panic=-1 quiet"
  INPUT_FILE /dev/null OUTPUT_VARIABLE console ERROR_VARIABLE errors RESULT_VARIABLE status
  TIMEOUT ${SECONDS})
string(REPLACE "\r" "" console "${console}")
message("console:\n${console}${errors}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "qemu ended with ${status}")
endif()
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
