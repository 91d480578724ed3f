# 32-bit big-endian MIPS (o32) under QEMU's user-mode emulation: error
# numbers, signal numbers and flags of its own.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(PROBE_TRIPLE mips-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/qemu-user.cmake)
