# 32-bit Arm with hardware floating point under QEMU's user-mode emulation.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(PROBE_TRIPLE arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/qemu-user.cmake)
