# Writes CMakePresets.json from presets.json.in and the table of targets
# below. Each target has four presets (configure, build, test and the
# workflow test-TARGET), which CMake's presets cannot share: here each is
# written once. After a change here or in the template, run
#
#   cmake -P cmake/make-presets.cmake
#
# and commit both; a build test fails while CMakePresets.json is stale.
# OUTPUT writes elsewhere (the test does).

# NAME|TEST PRESET IT INHERITS|WHAT IT IS. Each takes its build folder
# build-NAME and its toolchain cmake/toolchains/NAME.cmake; an emulated
# target's tests run fewer at a time.
set(targets
    "i386|default|32-bit x86 on this kernel, through its sysroot loader"
    "aarch64|emulated|64-bit Arm under qemu-aarch64"
    "riscv64|emulated|64-bit RISC-V under qemu-riscv64"
    "qemu-x86_64|emulated|this x86-64 build under qemu-x86_64"
    "s390x|emulated|64-bit IBM Z under qemu-s390x"
    "ppc64|emulated|64-bit big-endian POWER under qemu-ppc64"
    "ppc|emulated|32-bit big-endian PowerPC under qemu-ppc"
    "ppc64le|emulated|64-bit little-endian POWER under qemu-ppc64le"
    "mips|emulated|32-bit big-endian MIPS under qemu-mips"
    "mips64el|emulated|64-bit little-endian MIPS under qemu-mips64el"
    "armhf|emulated|32-bit Arm, hardware floating point, under qemu-arm"
    "sparc64|emulated|64-bit SPARC under qemu-sparc64"
    "hppa|emulated|32-bit PA-RISC under qemu-hppa"
    "m68k|emulated|Motorola 68000 under qemu-m68k"
    "alpha|emulated|64-bit Alpha under qemu-alpha")

get_filename_component(source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(NOT DEFINED OUTPUT)
  set(OUTPUT ${source_dir}/CMakePresets.json)
endif()

set(indent "    ")
foreach(kind configure build test workflow)
  set(${kind}_rows "")
endforeach()
foreach(target IN LISTS targets)
  string(REPLACE "|" ";" fields "${target}")
  list(GET fields 0 name)
  list(GET fields 1 test_base)
  list(GET fields 2 description)
  string(APPEND configure_rows
         "${indent}{\"name\": \"${name}\", \"inherits\": \"cross\", \"displayName\": \"${description}\"},\n")
  string(APPEND build_rows "${indent}{\"name\": \"${name}\", \"configurePreset\": \"${name}\"},\n")
  string(APPEND test_rows
         "${indent}{\"name\": \"${name}\", \"inherits\": \"${test_base}\", \"configurePreset\": \"${name}\"},\n")
  string(APPEND workflow_rows
         "${indent}{\"name\": \"test-${name}\", \"steps\": [{\"type\": \"configure\", \"name\": \"${name}\"}, "
         "{\"type\": \"build\", \"name\": \"${name}\"}, {\"type\": \"test\", \"name\": \"${name}\"}]},\n")
endforeach()
# Each placeholder stands on a line of its own.
foreach(kind configure build test workflow)
  string(REGEX REPLACE "\n$" "" ${kind}_rows "${${kind}_rows}")
endforeach()

file(READ ${CMAKE_CURRENT_LIST_DIR}/presets.json.in template)
string(CONFIGURE "${template}" presets @ONLY)
file(WRITE ${OUTPUT} "${presets}")
