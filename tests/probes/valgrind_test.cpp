// Every probe under valgrind's memcheck, which emulates each system call the
// probe makes: the probe must still pass, and memcheck find nothing in it or
// in its forked child.
#include <cstring>
#include <map>
#include <sstream>

#include "harness.h"

namespace {

// What memcheck's own system-call emulation lacks, as measured with
// valgrind 3.19: the probe says so, as it would on any system without it.
const std::map<std::string, std::string> deviations_under_valgrind = {
    {"probe_pidfd", "FAIL pidfd: pidfd_open (errno={ENOSYS})"},
};

// valgrind's own notes, "--PID-- " at the start of each line (a system call
// it does not know, with its advice), are not the probe's output; what
// memcheck finds is "==PID== ", and stays.
run_result without_valgrinds_notes(run_result run) {
  std::string kept;
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    const auto digits = line.find_first_not_of("0123456789", 2);
    const bool note = line.starts_with("--") && digits != std::string::npos && digits > 2 &&
                      line.compare(digits, 3, "-- ") == 0;
    if (!note) {
      kept += line + "\n";
    }
  }
  run.err = kept;
  return run;
}

class UnderValgrind : public ::testing::TestWithParam<std::string> {};

TEST_P(UnderValgrind, PassesWithNoErrorReported) {
  constexpr const char* error_status = "99";
  // memcheck starts in about a second; ten leave room for a loaded machine.
  const run_options options{.time_limit = std::chrono::seconds(10)};
  std::vector<std::string> command = {VALGRIND, "--quiet", "--trace-children=yes",
                                      std::string("--error-exitcode=") + error_status};
  if (std::strlen(VALGRIND_SUPPRESSIONS) > 0) {
    command.push_back(std::string("--suppressions=") + VALGRIND_SUPPRESSIONS);
  }
  command.push_back(probe_path(GetParam()));
  const auto run = run_program(command, options);
  const auto deviation = deviations_under_valgrind.find(GetParam());
  EXPECT_TRUE(ended_with_verdict(without_valgrinds_notes(run),
                                 deviation != deviations_under_valgrind.end()
                                     ? with_platform_numbers(deviation->second)
                                     : "PASS " + GetParam().substr(std::strlen("probe_"))));
}

INSTANTIATE_TEST_SUITE_P(AllProbes, UnderValgrind, ::testing::ValuesIn(all_probes()),
                         [](const auto& info) { return info.param; });

}  // namespace
