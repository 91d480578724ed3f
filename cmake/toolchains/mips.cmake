# 32-bit big-endian MIPS (o32) under QEMU's user-mode emulation: error
# numbers, signal numbers and flags of its own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(PROBE_SYSROOT /usr/mips-linux-gnu)
set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
find_program(PROBE_QEMU qemu-mips REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROBE_QEMU} -L ${PROBE_SYSROOT})
set(PROBE_PRELOAD_OPTION -E)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
