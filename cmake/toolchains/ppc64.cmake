# 64-bit big-endian POWER under QEMU's user-mode emulation.
set(CMAKE_SYSTEM_PROCESSOR ppc64)
set(PROBE_TRIPLE powerpc64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/qemu-user.cmake)
