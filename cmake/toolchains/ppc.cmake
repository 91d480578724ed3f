# 32-bit big-endian PowerPC under QEMU's user-mode emulation.
set(CMAKE_SYSTEM_PROCESSOR ppc)
set(PROBE_TRIPLE powerpc-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/qemu-user.cmake)
