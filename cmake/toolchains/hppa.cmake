# 32-bit PA-RISC under QEMU's user-mode emulation: error numbers, signal
# numbers and flags of its own.
set(CMAKE_SYSTEM_PROCESSOR hppa)
set(PROBE_TRIPLE hppa-linux-gnu)
# QEMU 7.2 converts accept4's flags as file flags, and SOCK_NONBLOCK here
# (0x40000000) is no file flag: the accepted socket is made blocking.
set(PROBE_EMULATOR_LINES "FAIL fd_passing: accepted not non-blocking flags=0x00000002")
include(${CMAKE_CURRENT_LIST_DIR}/qemu-user.cmake)
