# 64-bit little-endian MIPS (n64) under QEMU's user-mode emulation: the
# error numbers, signal numbers and flags of 32-bit mips, in 64 bits.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(PROBE_SYSROOT /usr/mips64el-linux-gnuabi64)
set(CMAKE_C_COMPILER mips64el-linux-gnuabi64-gcc)
set(CMAKE_CXX_COMPILER mips64el-linux-gnuabi64-g++)
find_program(PROBE_QEMU qemu-mips64el REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROBE_QEMU} -L ${PROBE_SYSROOT})
set(PROBE_PRELOAD_OPTION -E)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
