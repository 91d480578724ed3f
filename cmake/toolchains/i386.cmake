# 32-bit x86 through the kernel's compatibility layer: no emulator, the
# binaries run on this kernel through their own sysroot's loader.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PROBE_SYSROOT /usr/i686-linux-gnu)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROBE_SYSROOT}/lib/ld-linux.so.2 --library-path ${PROBE_SYSROOT}/lib)
# The loader's own option for preloading the fault shim.
set(PROBE_PRELOAD_OPTION --preload)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
