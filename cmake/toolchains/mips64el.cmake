# 64-bit little-endian MIPS (n64) under QEMU's user-mode emulation: the
# error numbers, signal numbers and flags of 32-bit mips, in 64 bits.
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(PROBE_TRIPLE mips64el-linux-gnuabi64)
include(${CMAKE_CURRENT_LIST_DIR}/qemu-user.cmake)
