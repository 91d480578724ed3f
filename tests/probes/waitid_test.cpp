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

TEST(WaitidScript, WaitsForItsOwnChildWithAZeroedRecord) {
  const run_options options{.record = true};
  const auto run = run_probe("probe_waitid", options);
  ASSERT_TRUE(ended_with_verdict(run, "PASS waitid"));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_TRUE(errno_changed_only_by_calls(run));

  const auto parent = run.calls_of("parent");
  ASSERT_EQ(parent.size(), 3U);
  ASSERT_EQ(parent[1].function, "waitid");
  EXPECT_EQ(parent[1].number("idtype"), P_PID);
  EXPECT_EQ(parent[1].number("id"), parent[0].number("result"));
  EXPECT_EQ(parent[1].number("options"), WEXITED);
  EXPECT_EQ(parent[1].number("zeroed"), 1);

  // The child ends at once, with nothing before its _Exit.
  const auto child = run.calls_of("child");
  ASSERT_EQ(child.size(), 2U);
  EXPECT_EQ(child[1].function, "_Exit");
  EXPECT_EQ(child[1].number("status"), 42);
}

}  // namespace
