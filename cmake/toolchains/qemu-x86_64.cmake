# This machine's own x86-64 build, run under QEMU's user-mode emulation: the
# emulator, not this kernel, then answers every system call.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
find_program(PROBE_QEMU qemu-x86_64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROBE_QEMU})
set(PROBE_PRELOAD_OPTION -E)
# Starting a test program is most of a test's cost there: each group of
# tests runs as a few processes, not as one a test.
set(PROBE_TEST_SHARDS 6 CACHE STRING "Processes each group of a test program's tests runs in")
