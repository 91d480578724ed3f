# A bootable initramfs of the probes, for trying a kernel that boots
# Linux's way: busybox-static, the probes, their C library and an /init
# that runs run-probes on the console and powers off. Built only when
# asked for (target probes-initramfs).
set(PROBES_INITRAMFS ${CMAKE_BINARY_DIR}/probes-initramfs.cpio)
find_program(STATIC_BUSYBOX busybox
  PATHS /opt/busybox-flavours/busybox-static/bin /bin /usr/bin NO_DEFAULT_PATH
  DOC "A statically linked busybox (Debian busybox-static), the initramfs's shell and tools")
find_program(CPIO cpio)
if(STATIC_BUSYBOX AND CPIO)
  list(TRANSFORM PROBES PREPEND ${CMAKE_BINARY_DIR}/probes/ OUTPUT_VARIABLE probe_files)
  add_custom_command(OUTPUT ${PROBES_INITRAMFS}
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/make-initramfs ${PROBES_INITRAMFS} ${STATIC_BUSYBOX}
            ${CMAKE_CURRENT_LIST_DIR}/initramfs-init ${CMAKE_BINARY_DIR}/probes ${PROBES}
    DEPENDS ${PROBES} ${probe_files} verdict_table ${VERDICT_TABLE}
            ${CMAKE_CURRENT_LIST_DIR}/make-initramfs ${CMAKE_CURRENT_LIST_DIR}/initramfs-init
            ${CMAKE_BINARY_DIR}/probes/run-probes
    COMMENT "Making the probes' initramfs"
    VERBATIM)
  add_custom_target(probes-initramfs DEPENDS ${PROBES_INITRAMFS})
else()
  message(NOTICE "No static busybox or no cpio: the probes-initramfs target is left out "
                 "(Debian busybox-static, cpio)")
endif()
