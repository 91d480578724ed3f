# 64-bit RISC-V under QEMU's user-mode emulation.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(PROBE_TRIPLE riscv64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/qemu-user.cmake)
