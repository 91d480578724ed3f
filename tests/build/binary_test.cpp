// What every probe's ELF must be: runnable on a bare system image, and fully
// visible to the fault shim.
#include <gnu/lib-names.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "elf_symbols.h"
#include "harness.h"

namespace {

// The row for this build in docs/platforms.md's table of what a probe
// binary needs: the loader path and the lowest glibc, as written, "none"
// for a build that needs neither.
struct documented_needs {
  std::string loader;
  std::string lowest_glibc;
};

documented_needs platform_row() {
  std::ifstream page(PLATFORMS_PAGE);
  const std::string start = std::string("| ") + PROBE_BUILD_ROW + " |";
  for (std::string line; std::getline(page, line);) {
    if (!line.starts_with(start)) {
      continue;
    }
    std::vector<std::string> cells;
    std::istringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) {
      std::erase_if(cell, [](char c) { return c == '`' || c == ' '; });
      cells.push_back(cell);
    }
    if (cells.size() >= 3) {
      return {cells[1] == "none" ? "" : cells[1], cells[2]};
    }
  }
  ADD_FAILURE() << PLATFORMS_PAGE << " has no row for " << PROBE_BUILD_ROW;
  return {};
}

// "2.34" as {2, 34}, "none" as no version at all.
std::vector<int> version_numbers(const std::string& text) {
  std::vector<int> numbers;
  if (text == "none") {
    return numbers;
  }
  std::istringstream parts(text);
  for (std::string part; std::getline(parts, part, '.');) {
    numbers.push_back(std::stoi(part));
  }
  return numbers;
}

std::vector<int> highest_glibc_needed(const std::string& program) {
  std::vector<int> highest;
  const std::string prefix = "GLIBC_";
  for (const auto& name : read_elf_dynamic_info(program).needed_versions) {
    if (name.starts_with(prefix) && name != "GLIBC_PRIVATE") {
      highest = std::max(highest, version_numbers(name.substr(prefix.size())));
    }
  }
  return highest;
}

class ProbeBinary : public ::testing::TestWithParam<std::string> {};
// The probes and the runner beside them, which is built by their rules.
class BareProgram : public ::testing::TestWithParam<std::string> {};

// The C library under its soname: glibc's for this ABI (libc.so.6,
// libc.so.6.1 on alpha) unless the build names another C library's, and
// nothing at all when linked static.
TEST_P(BareProgram, NeedsLibcAlone) {
  const auto info = read_elf_dynamic_info(probe_path(GetParam()));
#ifdef PROBES_STATIC
  EXPECT_EQ(info.needed, std::vector<std::string>{});
#elif defined(PROBE_LIBC_SONAME)
  EXPECT_EQ(info.needed, std::vector<std::string>{PROBE_LIBC_SONAME});
#else
  EXPECT_EQ(info.needed, std::vector<std::string>{LIBC_SO});
#endif
}

// A call the shim does not interpose, a fortified variant among them, would
// slip past every fault and every record.
TEST_P(ProbeBinary, EveryImportedCallPassesThroughTheShim) {
  // Start-up code and errno's address, and memory routines that some
  // compilers call instead of inlining: none can fail or reaches the
  // kernel. aarch64's _start calls abort should __libc_start_main return;
  // mips and hppa start-up code refers, weakly, to the profiler's hook.
  std::set<std::string> not_under_test = {
      "__libc_start_main", "__cxa_finalize", "__errno_location", "__stack_chk_fail",
      "__gmon_start__",    "abort",          "memset",           "memcpy"};
#ifdef __ARM_EABI__
  // 32-bit Arm divides 64-bit numbers in the compiler's own helpers, which
  // raise SIGFPE on a division by zero, and a probe divides by constants.
  not_under_test.insert("raise");
#endif
  const auto shim = read_elf_dynamic_info(FAULT_SHIM);
  for (const auto& function : read_elf_dynamic_info(probe_path(GetParam())).imported_functions) {
    const bool interposed =
        std::ranges::find(shim.defined_functions, function) != shim.defined_functions.end();
    EXPECT_TRUE(interposed || not_under_test.contains(function)) << function;
  }
}

// What docs/platforms.md tells a user the system under test must have.
TEST_P(BareProgram, NeedsNoMoreThanItsPlatformRowSays) {
  const auto documented = platform_row();
  EXPECT_EQ(read_elf_dynamic_info(probe_path(GetParam())).interpreter, documented.loader);
  EXPECT_LE(highest_glibc_needed(probe_path(GetParam())), version_numbers(documented.lowest_glibc))
      << PLATFORMS_PAGE << " says glibc " << documented.lowest_glibc;
}

// The lowest glibc docs/platforms.md names is the one the probes really
// need, so the line rises with them and does not stay behind when they need
// less.
TEST(ProbeBinaries, NeedTheGlibcThePlatformsPageNames) {
  std::vector<int> highest;
  for (const auto& probe : all_probes()) {
    highest = std::max(highest, highest_glibc_needed(probe_path(probe)));
  }
  EXPECT_EQ(highest, version_numbers(platform_row().lowest_glibc));
}

// The table beside the runner is read where there are no C headers to
// look a number up in: its numbers are the target's own, and so is its
// list of error numbers by name.
TEST(VerdictTable, GivesTheTargetsOwnNumbers) {
  std::ifstream table(VERDICT_TABLE);
  ASSERT_TRUE(table) << VERDICT_TABLE;
  const std::string text{std::istreambuf_iterator<char>(table), {}};
  for (const auto& [name, number] : std::vector<std::pair<std::string, int>>{
           {"SIGUSR1", SIGUSR1}, {"ECHILD", ECHILD}, {"EACCES", EACCES}, {"EAGAIN", EAGAIN}}) {
    EXPECT_NE(text.find(" " + name + " (" + std::to_string(number) + ")"), std::string::npos)
        << name;
  }
  EXPECT_NE(text.find("\nerrno=" + std::to_string(EAGAIN) + "\tEAGAIN\n"), std::string::npos);
  EXPECT_EQ(text.find('`'), std::string::npos) << "markup left in the table";
}

INSTANTIATE_TEST_SUITE_P(AllProbes, ProbeBinary, ::testing::ValuesIn(all_probes()),
                         [](const auto& info) { return info.param; });

std::vector<std::string> bare_programs() {
  auto programs = all_probes();
  programs.emplace_back("run-probes");
  return programs;
}

INSTANTIATE_TEST_SUITE_P(AllPrograms, BareProgram, ::testing::ValuesIn(bare_programs()),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::ranges::replace(name, '-', '_');
                           return name;
                         });

}  // namespace
