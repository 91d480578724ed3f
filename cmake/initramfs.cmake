# A bootable initramfs of the probes, for trying a kernel that boots
# Linux's way: the probes, run-probes, their C library and probes-init as
# /init, which runs run-probes on the console and powers off. No shell and
# no tool. Built only when asked for (target probes-initramfs).
set(PROBES_INITRAMFS ${CMAKE_BINARY_DIR}/probes-initramfs.cpio)
find_program(CPIO cpio)
if(CPIO)
  list(TRANSFORM PROBES PREPEND ${CMAKE_BINARY_DIR}/probes/ OUTPUT_VARIABLE probe_files)
  add_custom_command(OUTPUT ${PROBES_INITRAMFS}
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/make-initramfs ${PROBES_INITRAMFS}
            $<TARGET_FILE:probes-init> ${CMAKE_BINARY_DIR}/probes ${PROBES}
    DEPENDS ${PROBES} ${probe_files} probes-init verdict_table ${VERDICT_TABLE} run-probes
            ${CMAKE_CURRENT_LIST_DIR}/make-initramfs
    COMMENT "Making the probes' initramfs"
    VERBATIM)
  add_custom_target(probes-initramfs DEPENDS ${PROBES_INITRAMFS})
else()
  message(NOTICE "No cpio: the probes-initramfs target is left out (Debian cpio)")
endif()
