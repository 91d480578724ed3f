# 64-bit Alpha under QEMU's user-mode emulation: error numbers, signal
# numbers and flags of its own, and a C library named libc.so.6.1.
set(CMAKE_SYSTEM_PROCESSOR alpha)
set(PROBE_TRIPLE alpha-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/qemu-user.cmake)
