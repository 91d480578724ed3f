# Boots `kernel` with `initramfs` in a QEMU virtual machine (TCG: no
# hardware virtualisation needed), the kernel's command line after the
# console settings `append`, and any further QEMU options after them; gives
# the console in `console`. A kernel image that is missing or unreadable
# (Debian makes its images readable by root only), a machine still running
# after `seconds`, and a QEMU that fails are fatal errors.
function(boot_vm qemu kernel initramfs seconds append)
  if(NOT EXISTS ${kernel})
    message(FATAL_ERROR "no kernel image ${kernel} (Debian linux-image-amd64; set VM_KERNEL)")
  endif()
  execute_process(COMMAND test -r ${kernel} RESULT_VARIABLE unreadable)
  if(unreadable)
    message(FATAL_ERROR "${kernel} cannot be read: Debian makes its kernel images readable by "
                        "root only; run as root or point VM_KERNEL at a readable copy")
  endif()
  execute_process(COMMAND ${qemu} -nic none -kernel ${kernel} -initrd ${initramfs} -nographic
                          -no-reboot -append "console=ttyS0 panic=-1 quiet ${append}" ${ARGN}
    INPUT_FILE /dev/null OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status
    TIMEOUT ${seconds})
  string(REPLACE "\r" "" output "${output}")
  message("console:\n${output}${errors}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "qemu ended with ${status}")
  endif()
  set(console "${output}" PARENT_SCOPE)
endfunction()
