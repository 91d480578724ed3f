# 64-bit Arm under QEMU's user-mode emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PROBE_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
find_program(PROBE_QEMU qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROBE_QEMU} -L ${PROBE_SYSROOT})
# The guest's environment, not the emulator's own, gets the fault shim.
set(PROBE_PRELOAD_OPTION -E)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
