# 64-bit big-endian SPARC under QEMU's user-mode emulation: error numbers,
# signal numbers and flags of its own.
set(CMAKE_SYSTEM_PROCESSOR sparc64)
set(PROBE_TRIPLE sparc64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/qemu-user.cmake)
