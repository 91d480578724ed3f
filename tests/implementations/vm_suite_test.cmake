# Runs the test suite inside Linux in a QEMU virtual machine (TCG: no
# hardware virtualisation needed) whose root is this machine's file system,
# shared read-only over 9p under a layer in memory: every test of LABELS in
# BUILD_DIR must pass or skip there. A machine that hangs is killed when
# the limit is up.
#   QEMU        qemu-system-x86_64
#   KERNEL      the kernel it boots, whose modules the initramfs holds
#   INITRAMFS   the suite's initramfs (make-suite-initramfs)
#   GUEST       the guest-run script
#   CTEST       ctest
#   BUILD_DIR   the build tree whose tests run
#   LABELS      the labels they have, a CTest regular expression
#   JOBS        how many run at once
#   WORK_DIR    where the script the guest runs goes
#   SECONDS     the time limit
#   POWER_OFF   what powers the guest off at the end
foreach(variable QEMU KERNEL INITRAMFS GUEST CTEST BUILD_DIR LABELS JOBS WORK_DIR SECONDS POWER_OFF)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

# The kernel's command line cannot carry arguments with spaces: the guest
# runs a script, which it reads through the shared file system.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/run "exec '${CTEST}' --test-dir '${BUILD_DIR}' --label-regex '${LABELS}' "
                           "--parallel ${JOBS} --output-on-failure --no-tests=error\n")
# Two processors, and a translation cache large enough for the test
# programs, halve the suite's time under TCG.
include(${CMAKE_CURRENT_LIST_DIR}/boot_vm.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ctest_failures.cmake)
boot_vm(${QEMU} ${KERNEL} ${INITRAMFS} ${SECONDS} "guest_run=${GUEST} run=${WORK_DIR}/run power_off=${POWER_OFF}"
        -accel tcg,tb-size=1024 -smp 2 -m 1024
        -virtfs local,path=/,mount_tag=host,security_model=passthrough,readonly=on,multidevs=remap)
if(NOT console MATCHES "\nsh exit status: 0\n")
  ctest_failures("${console}")
  message("the tests that did not pass in the virtual machine:\n${failures}")
  message(FATAL_ERROR "the suite did not pass in the virtual machine")
endif()
if(NOT console MATCHES "reboot: Power down")
  message(FATAL_ERROR "the machine was not powered off at the end")
endif()
