// What every probe's ELF must be: runnable on a bare system image, and fully
// visible to the fault shim.
#include <gnu/lib-names.h>

#include <algorithm>
#include <set>

#include "elf_symbols.h"
#include "probe_runner.h"

namespace {

class ProbeBinary : public ::testing::TestWithParam<std::string> {};

// The C library under its soname on this ABI: libc.so.6, libc.so.6.1 on
// alpha.
TEST_P(ProbeBinary, NeedsLibcAlone) {
  const auto info = read_elf_dynamic_info(probe_path(GetParam()));
  EXPECT_EQ(info.needed, std::vector<std::string>{LIBC_SO});
}

// A call the shim does not interpose, a fortified variant among them, would
// slip past every fault and every record.
TEST_P(ProbeBinary, EveryImportedCallPassesThroughTheShim) {
  // Start-up code and errno's address, and memory routines that some
  // compilers call instead of inlining: none can fail or reaches the
  // kernel. aarch64's _start calls abort should __libc_start_main return;
  // mips and hppa start-up code refers, weakly, to the profiler's hook.
  const std::set<std::string> not_under_test = {
      "__libc_start_main", "__cxa_finalize", "__errno_location", "__stack_chk_fail",
      "__gmon_start__",    "abort",          "memset",           "memcpy"};
  const auto shim = read_elf_dynamic_info(FAULT_SHIM);
  for (const auto& function : read_elf_dynamic_info(probe_path(GetParam())).imported_functions) {
    const bool interposed =
        std::ranges::find(shim.defined_functions, function) != shim.defined_functions.end();
    EXPECT_TRUE(interposed || not_under_test.contains(function)) << function;
  }
}

INSTANTIATE_TEST_SUITE_P(AllProbes, ProbeBinary, ::testing::ValuesIn(all_probes()),
                         [](const auto& info) { return info.param; });

}  // namespace
