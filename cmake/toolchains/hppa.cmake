# 32-bit PA-RISC under QEMU's user-mode emulation: error numbers, signal
# numbers and flags of its own.
set(CMAKE_SYSTEM_PROCESSOR hppa)
set(PROBE_TRIPLE hppa-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/qemu-user.cmake)
