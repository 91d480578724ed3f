# 64-bit Alpha under QEMU's user-mode emulation: error numbers, signal
# numbers and flags of its own, and a C library named libc.so.6.1.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR alpha)
set(PROBE_SYSROOT /usr/alpha-linux-gnu)
set(CMAKE_C_COMPILER alpha-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER alpha-linux-gnu-g++)
find_program(PROBE_QEMU qemu-alpha REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROBE_QEMU} -L ${PROBE_SYSROOT})
set(PROBE_PRELOAD_OPTION -E)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
