// probe_spawn against a system made wrong one call at a time by the shim,
// and the bound of its one wait.
#include <fcntl.h>
#include <sys/syscall.h>

#include <ctime>

#include "harness.h"

// In a namespace of its own: the fault tests are built several files to a
// unit.
namespace spawn_probe {
namespace {

using std::chrono::milliseconds;

class SpawnFailure : public ::testing::TestWithParam<const fault_case*> {};

// The child makes no wait: wherever the parent stops, it has ended or ends
// at once.
TEST_P(SpawnFailure, StopsAtTheFailedStepWithItsLine) {
  check_fault_case("probe_spawn", *GetParam());
}

// The parent's calls, in order: pipe2, fcntl of each end of it (#1, #2),
// pipe, fork, close of the report's write end and of the inherited pipe
// (#1 to #3), poll between two clock_gettime, the report's read, waitpid,
// the end's read and the last close (#4). The child's: nanosleep,
// SYS_close_range, then fcntl of each inherited end, and its report's
// write.
// clang-format off
const fault_case spawn_failure_cases[] = {
    // A failed call: its step label and the error number the call left.
    {"Pipe2", {"pipe2=fail:EMFILE"}, "FAIL spawn: pipe2 (errno={EMFILE})", "pipe2"},
    {"ReportFlags", {"fcntl=fail:EBADF"}, "FAIL spawn: fcntl report (errno={EBADF})", "fcntl"},
    {"ReportWriteFlags", {"fcntl#2=fail:EBADF"}, "FAIL spawn: fcntl report (errno={EBADF})", "fcntl", 2},
    {"Pipe", {"pipe=fail:EMFILE"}, "FAIL spawn: pipe (errno={EMFILE})", "pipe"},
    {"Fork", {"fork=fail:EAGAIN"}, "FAIL spawn: fork (errno={EAGAIN})", "fork"},
    {"CloseReportWrite", {"close=fail:EIO"}, "FAIL spawn: close report write (errno={EIO})", "close"},
    {"CloseInheritedRead", {"close#2=fail:EIO"}, "FAIL spawn: close inherited (errno={EIO})", "close", 2},
    {"CloseInheritedWrite", {"close#3=fail:EIO"}, "FAIL spawn: close inherited (errno={EIO})", "close", 3},
    {"ClockBefore", {"clock_gettime=fail:EINVAL"}, "FAIL spawn: clock_gettime report (errno={EINVAL})", "clock_gettime"},
    {"PollReport", {"poll=fail:EINTR"}, "FAIL spawn: poll report (errno={EINTR})", "poll"},
    {"ClockAfter", {"clock_gettime#2=fail:EINVAL"}, "FAIL spawn: clock_gettime report (errno={EINVAL})", "clock_gettime", 2},
    // The report comes a moment into the wait, which only its timeout ends.
    {"ReportWokeAtTimeout", {"poll=wake-at-timeout"}, "FAIL spawn: report woke at timeout ms={ms}", "clock_gettime", 2},
    {"ReadReport", {"read=fail:EIO"}, "FAIL spawn: read report (errno={EIO})", "read"},
    {"Waitpid", {"waitpid=fail:ECHILD"}, "FAIL spawn: waitpid (errno={ECHILD})", "waitpid"},
    {"ReadEnd", {"read#2=fail:EIO"}, "FAIL spawn: read end (errno={EIO})", "read", 2},
    {"CloseReportRead", {"close#4=fail:EIO"}, "FAIL spawn: close report read (errno={EIO})", "close", 4},

    // The flag asked of pipe2 not applied, or not shown, on either end.
    {"ReportKeptAcrossExec", {"pipe2=ignore:O_CLOEXEC"}, "FAIL spawn: report not close-on-exec flags=0x00000000", "fcntl"},
    {"ReportWriteEndKept", {"fcntl#2=value:0"}, "FAIL spawn: report not close-on-exec flags=0x00000000", "fcntl", 2},

    // The child's close_range, failed with its error number, or returning
    // 0 and closing nothing.
    {"CloseRangeRejected", {"SYS_close_range@child=fail:EINVAL"}, "FAIL spawn: close_range (errno={EINVAL})", "read"},
    {"CloseRangeMissing", {"SYS_close_range@child=fail:ENOSYS"}, "FAIL spawn: close_range (errno={ENOSYS})", "read"},
    {"CloseRangeClosesNothing", {"SYS_close_range@child=untouched"}, "FAIL spawn: closed flags=0x00000000", "read"},
    {"KeptWithItsFlags", {"SYS_close_range@child=untouched", "fcntl@child=value:FD_CLOEXEC"}, lasting("FAIL spawn: closed flags=" + hex_word(FD_CLOEXEC)), "read"},
    {"ChildCheckFails", {"fcntl@child=fail:EIO"}, "FAIL spawn: fcntl closed (errno={EIO})", "read"},
    {"SecondCheckFails", {"fcntl@child#2=fail:EIO"}, "FAIL spawn: fcntl closed (errno={EIO})", "read"},

    // The report, come short, not come, or not what the child wrote.
    {"ReportComesShort", {"read=count:4"}, "FAIL spawn: report read=4", "read"},
    {"ChildReportLost", {"write@child=fail:EPIPE"}, "FAIL spawn: report read=0", "read"},
    {"ReportForged", {"read=value:0"}, "FAIL spawn: report step=0", "read"},

    // The child's end, after its report.
    {"ChildExitCode", {"_Exit@child=exit:7"}, "FAIL spawn: child status=1792", "waitpid"},
    // A report written and then reported failed: the child ends with 1.
    {"ChildReportSeenFailed", {"write@child=fail-after:EIO"}, "FAIL spawn: child status=256", "waitpid"},
    {"ChildKilled", {"_Exit@child=signal:SIGKILL"}, "FAIL spawn: child status={SIGKILL}", "waitpid"},
    {"EndReadsAByte", {"read#2=count:1"}, "FAIL spawn: end read=1", "read", 2},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Steps, SpawnFailure,
                         ::testing::ValuesIn(rows_of_table(spawn_failure_cases)),
                         [](const auto& info) { return info.param->name; });

class SpawnBoundedWait : public ::testing::TestWithParam<const bounded_case*> {};

// A report that never comes ends the wait at its one-second budget with its
// line, never in a hang, and the child that did not report is killed and
// reaped before the verdict.
TEST_P(SpawnBoundedWait, GivesItsLineWithinTheBudget) {
  check_bounded_case("probe_spawn", *GetParam());
}

constexpr milliseconds budget{1000};
constexpr milliseconds bound{2000};

// clang-format off
const bounded_case bounded_cases[] = {
    {{"ReportNeverReported", {"poll=never-ready"}, "FAIL spawn: report ready=0", "waitpid"}, budget, bound},
    // The report comes a moment into the wait: one that does not wait at
    // all finds nothing yet.
    {{"PollWaitsNotAtAll", {"poll=expire"}, "FAIL spawn: report ready=0", "waitpid"}, milliseconds(0), milliseconds(500)},
    {{"ReportLate", {"SYS_close_range@child=delay:300"}, "PASS spawn", "close", 4}, milliseconds(300), bound},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Waits, SpawnBoundedWait, ::testing::ValuesIn(rows_of_table(bounded_cases)),
                         [](const auto& info) { return info.param->fault.name; });

// A child stuck in its close_range is not waited for beyond the budget:
// killed in its delay, it records nothing after its sleep, and the held
// close_range never shows as applied.
TEST(SpawnStuckChild, IsKilledAtTheBudget) {
  const std::vector<std::string> faults = {"SYS_close_range@child=delay:5000"};
  const auto run = run_probe("probe_spawn", {.faults = faults, .record = true});
  SKIP_IF_STOPPED_BY_DEVIATION("probe_spawn", run);
  ASSERT_TRUE(ended_with_verdict(run, "FAIL spawn: report ready=0"));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_EQ(run.functions_of("child"), (std::vector<std::string>{"fork", "nanosleep"}));
  EXPECT_TRUE(left_nothing_running(run));
  EXPECT_GE(run.elapsed, budget);
  EXPECT_LT(run.elapsed, bound);
}

// The child closes as GLib's spawn does: from the lowest descriptor it
// inherited up to the highest a range can name, which a system that keeps
// its ranges within int refuses; closing less would pass there.
TEST(SpawnScript, ClosesUpToTheHighestDescriptorThereCanBe) {
  const auto run = run_probe("probe_spawn", {.record = true});
  SKIP_IF_STOPPED_BY_DEVIATION("probe_spawn", run);
  ASSERT_TRUE(ended_with_verdict(run, "PASS spawn"));
  // Both ends of each pipe are looked at: the report's by the parent, the
  // inherited one's by the child. The wait is timed on the clock that no
  // one sets.
  script_values values;
  EXPECT_TRUE(follows_script(
      run.calls_of("parent"),
      {{"pipe2", {{"read_fd", named("report_read")}, {"write_fd", named("report_write")}}},
       {"fcntl", {{"fd", same_as("report_read")}, {"cmd", F_GETFD}}},
       {"fcntl", {{"fd", same_as("report_write")}, {"cmd", F_GETFD}}},
       {"pipe", {{"read_fd", named("inherited_read")}, {"write_fd", named("inherited_write")}}},
       {"fork", {{"result", named("child")}}},
       {"close", {{"fd", same_as("report_write")}}},
       {"close", {{"fd", same_as("inherited_read")}}},
       {"close", {{"fd", same_as("inherited_write")}}},
       {"clock_gettime", {{"clock", CLOCK_MONOTONIC}}},
       {"poll", {{"nfds", 1}}},
       {"clock_gettime", {{"clock", CLOCK_MONOTONIC}}},
       {"read", {{"fd", same_as("report_read")}}},
       {"waitpid", {{"pid", same_as("child")}}},
       {"read", {{"fd", same_as("report_read")}, {"result", 0}}},
       {"close", {{"fd", same_as("report_read")}}},
       {"puts"}},
      values));
  EXPECT_TRUE(follows_script(
      run.calls_of("child"),
      {{"fork"},
       {"nanosleep"},
       {"SYS_close_range", {{"first", same_as("inherited_read")}, {"last", ~0U}, {"flags", 0}}},
       {"fcntl", {{"fd", same_as("inherited_read")}, {"cmd", F_GETFD}}},
       {"fcntl", {{"fd", same_as("inherited_write")}, {"cmd", F_GETFD}}},
       {"write", {{"fd", same_as("report_write")}}},
       {"_Exit", {{"status", 0}}}},
      values));
}

}  // namespace
}  // namespace spawn_probe
