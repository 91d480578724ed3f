# 32-bit PA-RISC under QEMU's user-mode emulation: error numbers, signal
# numbers and flags of its own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR hppa)
set(PROBE_SYSROOT /usr/hppa-linux-gnu)
set(CMAKE_C_COMPILER hppa-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER hppa-linux-gnu-g++)
find_program(PROBE_QEMU qemu-hppa REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROBE_QEMU} -L ${PROBE_SYSROOT})
set(PROBE_PRELOAD_OPTION -E)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
