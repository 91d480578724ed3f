# That the virtual machine's kernel image is there and readable: Debian
# makes its kernel images readable by root only.
function(check_vm_kernel kernel)
  if(NOT EXISTS ${kernel})
    message(FATAL_ERROR "no kernel image ${kernel} (Debian linux-image-amd64; set VM_KERNEL)")
  endif()
  execute_process(COMMAND test -r ${kernel} RESULT_VARIABLE unreadable)
  if(unreadable)
    message(FATAL_ERROR "${kernel} cannot be read: Debian makes its kernel images readable by "
                        "root only; run as root or point VM_KERNEL at a readable copy")
  endif()
endfunction()
