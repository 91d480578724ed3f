# 64-bit IBM Z, big-endian, under QEMU's user-mode emulation.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(PROBE_TRIPLE s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/qemu-user.cmake)
