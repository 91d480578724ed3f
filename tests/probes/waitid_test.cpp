// probe_waitid against a system made wrong one call at a time by the shim.
#include <sys/wait.h>

#include "harness.h"

namespace {

class WaitidFailure : public ::testing::TestWithParam<const fault_case*> {};

TEST_P(WaitidFailure, StopsAtTheFailedStepWithItsLine) {
  check_fault_case("probe_waitid", *GetParam());
}

// clang-format off
const fault_case waitid_failure_cases[] = {
    {"Fork", {"fork=fail:EAGAIN"}, "FAIL waitid: fork (errno={EAGAIN})", "fork"},
    {"Waitid", {"waitid=fail:ECHILD"}, "FAIL waitid: waitid (errno={ECHILD})", "waitid"},
    // Killed, the child has no exit status; its si_status holds the signal
    // and must not be what is reported.
    {"ChildKilled", {"_Exit@child=signal:SIGKILL"}, "FAIL waitid: si_code={CLD_KILLED}", "waitid"},
    {"ChildDumped", {"waitid=si_code:CLD_DUMPED"}, "FAIL waitid: si_code={CLD_DUMPED}", "waitid"},
    {"OtherStatus", {"_Exit@child=exit:7"}, "FAIL waitid: si_status=7", "waitid"},
    {"RecordUnwritten", {"waitid=untouched"}, "FAIL waitid: si_code=0", "waitid"},
    // Both fields are signed ints, printed as such.
    {"NegativeCode", {"waitid=si_code:-1"}, "FAIL waitid: si_code=-1", "waitid"},
    {"NegativeStatus", {"waitid=si_status:-1"}, "FAIL waitid: si_status=-1", "waitid"},
    // The child long gone when the parent reaches waitid.
    {"ChildEndedFirst", {"waitid=delay:200"}, "PASS waitid", "waitid"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Steps, WaitidFailure,
                         ::testing::ValuesIn(rows_of_table(waitid_failure_cases)),
                         [](const auto& info) { return info.param->name; });

// Started with SIGCHLD ignored, a probe that reaps a child has it reaped
// by the kernel on a sound system: everything else holds, and its own reap
// finds no child and says so. Here, in the suites that also run inside
// other kernels, the probes that make no name in /dev/shm; the set-up
// tests run them all, those that make one in a /dev/shm of their own.
class ChildReapedForIt : public ::testing::TestWithParam<const sigchld_ignored_run*> {};

TEST_P(ChildReapedForIt, ByTheKernelWhenSigchldIsIgnored) {
  const std::string probe = GetParam()->probe;
  const auto run = run_probe(probe, {.ignored_at_start = {SIGCHLD}});
  SKIP_IF_STOPPED_BY_DEVIATION(probe, run);
  EXPECT_TRUE(ended_with_verdict(run, GetParam()->line));
  EXPECT_TRUE(left_nothing_running(run));
}

std::vector<const sigchld_ignored_run*> runs_without_a_name() {
  auto runs = rows_of_table(sigchld_ignored_runs());
  std::erase_if(runs, [](const sigchld_ignored_run* run) { return run->makes_a_name; });
  return runs;
}

INSTANTIATE_TEST_SUITE_P(Probes, ChildReapedForIt, ::testing::ValuesIn(runs_without_a_name()),
                         [](const auto& info) { return std::string(info.param->probe); });

TEST(WaitidScript, WaitsForItsOwnChildWithAZeroedRecord) {
  const run_options options{.record = true};
  const auto run = run_probe("probe_waitid", options);
  ASSERT_TRUE(ended_with_verdict(run, "PASS waitid"));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_TRUE(errno_changed_only_by_calls(run));

  EXPECT_TRUE(follows_script(
      run.calls_of("parent"),
      {{"fork", {{"result", named("child")}}},
       {"waitid",
        {{"idtype", P_PID}, {"id", same_as("child")}, {"options", WEXITED}, {"zeroed", 1}}},
       {"puts"}}));
  // The child ends at once, with nothing before its _Exit.
  EXPECT_TRUE(follows_script(run.calls_of("child"), {{"fork"}, {"_Exit", {{"status", 42}}}}));
}

}  // namespace
