# A target of one of Debian's cross toolchains, run under QEMU's user-mode
# emulation. The including file sets CMAKE_SYSTEM_PROCESSOR, which is also
# QEMU's name for the architecture, and PROBE_TRIPLE, the toolchain's
# prefix and the name of its sysroot under /usr.
set(CMAKE_SYSTEM_NAME Linux)
set(PROBE_SYSROOT /usr/${PROBE_TRIPLE})
set(CMAKE_C_COMPILER ${PROBE_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PROBE_TRIPLE}-g++)
find_program(PROBE_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROBE_QEMU} -L ${PROBE_SYSROOT})
# The guest's environment, not the emulator's own, gets the fault shim.
set(PROBE_PRELOAD_OPTION -E)
# A test process translates its tests' registration before it runs one:
# at -O1 that code is a third of its size at -O0, and the suite takes half
# the time for a few seconds more of compiling.
set(PROBE_TEST_OPTIMIZATION -O1 CACHE STRING "The test programs' optimisation option")
# Starting a test program is most of a test's cost there: each group of
# tests runs as a few processes, not as one a test.
set(PROBE_TEST_SHARDS 6 CACHE STRING "Processes each group of a test program's tests runs in")
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
