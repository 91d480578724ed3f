# 64-bit little-endian POWER under QEMU's user-mode emulation.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(PROBE_TRIPLE powerpc64le-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/qemu-user.cmake)
