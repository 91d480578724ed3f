// Every probe under valgrind's memcheck, which emulates each system call the
// probe makes: the probe must still pass, and memcheck find nothing in it or
// in its forked child.
#include <cstring>

#include "probe_runner.h"

namespace {

class UnderValgrind : public ::testing::TestWithParam<std::string> {};

TEST_P(UnderValgrind, PassesWithNoErrorReported) {
  constexpr const char* error_status = "99";
  // memcheck starts in about a second; ten leave room for a loaded machine.
  const run_options options{.time_limit = std::chrono::seconds(10)};
  const auto run =
      run_program({VALGRIND, "--quiet", "--trace-children=yes",
                   std::string("--error-exitcode=") + error_status, probe_path(GetParam())},
                  options);
  EXPECT_TRUE(ended_with_verdict(run, "PASS " + GetParam().substr(std::strlen("probe_"))));
}

INSTANTIATE_TEST_SUITE_P(AllProbes, UnderValgrind, ::testing::ValuesIn(all_probes()),
                         [](const auto& info) { return info.param; });

}  // namespace
