# 64-bit Arm under QEMU's user-mode emulation.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PROBE_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/qemu-user.cmake)
