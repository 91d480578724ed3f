# 32-bit big-endian Motorola 68000 under QEMU's user-mode emulation: 4-byte
# values aligned to 2 bytes in structs.
set(CMAKE_SYSTEM_PROCESSOR m68k)
set(PROBE_TRIPLE m68k-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/qemu-user.cmake)
