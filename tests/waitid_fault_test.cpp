// probe_waitid against a system made wrong one call at a time by the shim.
#include <sys/wait.h>

#include "probe_runner.h"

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
