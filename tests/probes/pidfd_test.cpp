// probe_pidfd against a system made wrong one call at a time by the shim,
// and the bound of its wait for the child's exit.
#include <poll.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "harness.h"

namespace {

class PidfdFailure : public ::testing::TestWithParam<const fault_case*> {};

// A parent that stops before its release byte ends with the pipe's write
// end, and the waiting child then ends too: no case leaves it behind.
TEST_P(PidfdFailure, StopsAtTheFailedStepWithItsLine) {
  check_fault_case("probe_pidfd", *GetParam());
}

// clang-format off
const fault_case pidfd_failure_cases[] = {
    // A failed call: its step label and the error number the call left.
    {"Pipe", {"pipe=fail:EMFILE"}, "FAIL pidfd: pipe (errno={EMFILE})", "pipe"},
    {"Fork", {"fork=fail:EAGAIN"}, "FAIL pidfd: fork (errno={EAGAIN})", "fork"},
    {"PidfdOpen", {"SYS_pidfd_open=fail:ENOSYS"}, "FAIL pidfd: pidfd_open (errno={ENOSYS})", "SYS_pidfd_open"},
    {"PollAlive", {"poll=fail:ENOMEM"}, "FAIL pidfd: poll alive (errno={ENOMEM})", "poll"},
    {"Release", {"write=fail:EPIPE"}, "FAIL pidfd: release child (errno={EPIPE})", "write"},
    {"CloseReleaseRead", {"close=fail:EBADF"}, "FAIL pidfd: close release read (errno={EBADF})", "close"},
    {"ClockBeforeWait", {"clock_gettime=fail:EINVAL"}, "FAIL pidfd: clock_gettime ended (errno={EINVAL})", "clock_gettime"},
    {"PollEnded", {"poll#2=fail:EINTR"}, "FAIL pidfd: poll ended (errno={EINTR})", "poll", 2},
    {"ClockAfterWait", {"clock_gettime#2=fail:EINVAL"}, "FAIL pidfd: clock_gettime ended (errno={EINVAL})", "clock_gettime", 2},
    {"WaitidPeek", {"waitid=fail:ECHILD"}, "FAIL pidfd: waitid peek (errno={ECHILD})", "waitid"},
    // How a system without P_PIDFD waits looks; the peek by P_PID still
    // works there.
    {"WaitidPidfdUnsupported", {"waitid[pidfd]#1+=fail:EINVAL"}, "FAIL pidfd: waitid pidfd (errno={EINVAL})", "waitid", 2},
    // The reaped child must be gone with ECHILD and no other error.
    {"WaitidAgain", {"waitid[pidfd]#2=fail:EFAULT"}, "FAIL pidfd: waitid again (errno={EFAULT})", "waitid", 3},
    {"PipeKilled", {"pipe#2=fail:EMFILE"}, "FAIL pidfd: pipe killed (errno={EMFILE})", "pipe", 2},
    {"ForkKilled", {"fork#2=fail:EAGAIN"}, "FAIL pidfd: fork killed (errno={EAGAIN})", "fork", 2},
    {"CloseKilledRead", {"close#2=fail:EBADF"}, "FAIL pidfd: close killed read (errno={EBADF})", "close", 2},
    {"PidfdOpenKilled", {"SYS_pidfd_open#2=fail:EMFILE"}, "FAIL pidfd: pidfd_open killed (errno={EMFILE})", "SYS_pidfd_open", 2},
    {"Kill", {"kill=fail:EPERM"}, "FAIL pidfd: kill (errno={EPERM})", "kill"},
    {"PollKilled", {"poll#3=fail:EINTR"}, "FAIL pidfd: poll killed (errno={EINTR})", "poll", 3},
    {"WaitidKilled", {"waitid[pidfd]#3=fail:ECHILD"}, "FAIL pidfd: waitid killed (errno={ECHILD})", "waitid", 4},
    {"CloseKilledPidfd", {"close[pidfd]=fail:EIO"}, "FAIL pidfd: close killed pidfd (errno={EIO})", "close", 3},
    {"CloseKilledHold", {"close#4=fail:ENOSPC"}, "FAIL pidfd: close killed hold (errno={ENOSPC})", "close", 4},
    {"ClosePidfd", {"close[pidfd]#2=fail:EIO"}, "FAIL pidfd: close pidfd (errno={EIO})", "close", 5},
    {"CloseRelease", {"close#6=fail:ENOSPC"}, "FAIL pidfd: close release (errno={ENOSPC})", "close", 6},

    // A release that moved nothing did not fail, so the line carries
    // whatever errno held.
    {"ReleaseMovesNothing", {"write=count:0"}, "FAIL pidfd: release child (errno={errno})", "write"},

    // Wrong records, from the peek and from the reap. A record the call
    // left unwritten keeps the probe's zeros.
    {"PeekUnwritten", {"waitid=untouched"}, "FAIL pidfd: peek si_pid=0", "waitid"},
    {"PeekCode", {"waitid=si_code:CLD_KILLED"}, "FAIL pidfd: peek si_code={CLD_KILLED}", "waitid"},
    {"PeekStatus", {"waitid=si_status:7"}, "FAIL pidfd: peek si_status=7", "waitid"},
    {"ReapUnwritten", {"waitid[pidfd]=untouched"}, "FAIL pidfd: si_pid=0", "waitid", 2},
    {"ReapCode", {"waitid[pidfd]=si_code:CLD_DUMPED"}, "FAIL pidfd: si_code={CLD_DUMPED}", "waitid", 2},
    // Signed ints, printed as such.
    {"ReapStatus", {"waitid[pidfd]=si_status:-1"}, "FAIL pidfd: si_status=-1", "waitid", 2},

    // The killed child's end as its reap shows it: a record left unwritten,
    // an exit for a kill, another signal.
    {"KilledUnwritten", {"waitid[pidfd]#3=untouched"}, "FAIL pidfd: killed si_pid=0", "waitid", 4},
    // The try before it, failed unmade, left the first reap's record: the
    // killed child's reap still reads its own zeros.
    {"KilledUnwrittenAfterAnUnmadeTry", {"waitid[pidfd]#2=fail:ECHILD", "waitid[pidfd]#3=untouched"}, "FAIL pidfd: killed si_pid=0", "waitid", 4},
    {"KilledReportedExited", {"waitid[pidfd]#3=si_code:CLD_EXITED"}, "FAIL pidfd: killed si_code={CLD_EXITED}", "waitid", 4},
    {"KilledReportedDumped", {"waitid[pidfd]#3=si_code:CLD_DUMPED"}, "FAIL pidfd: killed si_code={CLD_DUMPED}", "waitid", 4},
    {"KilledByAnotherSignal", {"waitid[pidfd]#3=si_status:SIGTERM"}, "FAIL pidfd: killed si_status={SIGTERM}", "waitid", 4},
    // A kill that is never reported: its wait ends at its budget.
    {"KilledNeverReported", {"poll[pidfd]#3=never-ready"}, "FAIL pidfd: killed ready=0", "poll", 3},

    // The child's end as the peek shows it.
    {"ChildKilled", {"_Exit@child=signal:SIGKILL"}, "FAIL pidfd: peek si_code={CLD_KILLED}", "waitid"},
    {"ChildExitCode", {"_Exit@child=exit:7"}, "FAIL pidfd: peek si_status=7", "waitid"},
    {"ChildReleaseReadFails", {"read@child=fail-after:EIO"}, "FAIL pidfd: peek si_status=1", "waitid"},
    {"ChildReleaseEndOfFile", {"read@child=count-after:0"}, "FAIL pidfd: peek si_status=1", "waitid"},
    // A child that ends before its release is readable while the parent
    // still takes it for alive.
    {"ChildEndsBeforeTheLook", {"read@child=fail:EIO", "poll#1=delay:200"}, "FAIL pidfd: alive ready=1", "poll"},
    // Where that look cannot see it, the release still reaches the pipe,
    // and the child's own status says what happened.
    // Counted ready, but with no POLLIN among the events: the line gives
    // them as a word.
    {"EndedWithoutInput", {"poll#2=revents:POLLPRI|POLLERR|POLLHUP"}, lasting("FAIL pidfd: ended revents=" + hex_word(POLLPRI | POLLERR | POLLHUP)), "clock_gettime", 2},
    // Woken by nothing but its timeout, the wait for the child's end ends
    // with it, and the line gives how long it took.
    {"WokenByItsTimeout", {"poll[pidfd]#2=wake-at-timeout"}, "FAIL pidfd: ended woke at timeout ms={ms}", "clock_gettime", 2},
    {"ChildEndsUnseen", {"read@child=fail:EIO", "poll#1=delay:200", "poll[pidfd]#1=never-ready"}, "FAIL pidfd: peek si_status=1", "waitid"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Steps, PidfdFailure,
                         ::testing::ValuesIn(rows_of_table(pidfd_failure_cases)),
                         [](const auto& info) { return info.param->name; });

using std::chrono::milliseconds;

class PidfdBoundedWait : public ::testing::TestWithParam<const bounded_case*> {};

// An exit that never shows ends the wait at its one-second budget with
// its line, never in a hang, and the verdict follows at once.
TEST_P(PidfdBoundedWait, GivesItsLineWithinTheBudget) {
  const auto& fault = GetParam()->fault;
  const auto run = check_bounded_wait("probe_pidfd", *GetParam());
  if (::testing::Test::IsSkipped()) {
    return;
  }
  if (const recorded_call* wait = run.find("parent", fault.stop_function, fault.stop_nth)) {
    EXPECT_EQ(wait->number("timeout"), 1000);
  }
}

// The one-second budget and the few milliseconds of the rest of the run:
// the upper bound leaves a second for a loaded machine, and stays below
// the time limit that would call the probe hung.
constexpr milliseconds exit_budget{1000};
constexpr milliseconds exit_bound{2000};

// clang-format off
const bounded_case pidfd_bounded_cases[] = {
    {{"NeverReported", {"poll[pidfd]#1+=never-ready"}, "FAIL pidfd: ended ready=0", "poll", 2}, exit_budget, exit_bound},
    // A release byte that never reaches the child: it waits on, and ends
    // only at the end of file the parent's exit gives it.
    {{"ReleaseLost", {"write=count:1"}, "FAIL pidfd: ended ready=0", "poll", 2}, exit_budget, exit_bound},
    // An exit that comes late but within the budget is waited for.
    {{"ChildEndsLate", {"read@child=delay:300"}, "PASS pidfd", "poll", 2}, milliseconds(300), exit_bound},
    // One that comes after it is not: the wait ends at its budget, and the
    // child is still asleep in its delay when the probe ends.
    {{"ChildEndsTooLate", {"read@child=delay:2500"}, "FAIL pidfd: ended ready=0", "poll", 2, true, true}, exit_budget, exit_bound},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Exit, PidfdBoundedWait,
                         ::testing::ValuesIn(rows_of_table(pidfd_bounded_cases)),
                         [](const auto& info) { return info.param->fault.name; });

// A process may start with children of its own: ended ones that the
// program before its exec left unreaped. The peek is at the probe's own
// child, which such a one must not stand in for.
TEST(PidfdStart, PeeksAtItsOwnChildBesideAnInheritedOne) {
  auto command = launched_command(probe_path("probe_pidfd"), false);
  command.insert(command.begin(), {"/usr/bin/perl", "-e",
                                   "if (!fork) { exit 7 } select(undef, undef, undef, 0.1); "
                                   "exec @ARGV or exit 127"});
  const auto run = run_program(
      command, {.time_limit = probe_time_limit("probe_pidfd") + std::chrono::seconds(1)});
  EXPECT_TRUE(ended_with_verdict(run, line_when_sound("probe_pidfd")));
}

TEST(PidfdScript, LooksWhileTheChildLivesThenPeeksReapsAndFindsItGone) {
  const run_options options{.record = true};
  const auto run = run_probe("probe_pidfd", options);
  SKIP_IF_STOPPED_BY_DEVIATION("probe_pidfd", run);
  ASSERT_TRUE(ended_with_verdict(run, "PASS pidfd"));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_TRUE(errno_changed_only_by_calls(run));
  EXPECT_TRUE(left_nothing_running(run));

  const expected_call clock{"clock_gettime", {{"clock", CLOCK_MONOTONIC}}};
  // The reaps by the descriptor.
  const auto reap = [](const char* pidfd) {
    return expected_call{
        "waitid", {{"idtype", P_PIDFD}, {"id", same_as(pidfd)}, {"options", WEXITED | WNOHANG}}};
  };
  auto first_reap = reap("pidfd");
  first_reap.fields.insert(first_reap.fields.end(), {{"zeroed", 1}, {"result", 0}});
  auto second_reap = reap("pidfd");
  second_reap.fields.insert(second_reap.fields.end(), {{"result", -1}, {"errno", ECHILD}});
  auto killed_reap = reap("killed_pidfd");
  killed_reap.fields.insert(killed_reap.fields.end(),
                            {{"zeroed", 1}, {"si_code", CLD_KILLED}, {"si_status", SIGKILL}});
  script_values values;
  EXPECT_TRUE(follows_script(
      run.calls_of("parent"),
      {{"pipe", {{"read_fd", named("read_end")}, {"write_fd", named("write_end")}}},
       {"fork", {{"result", named("child")}}},
       {"SYS_pidfd_open", {{"pid", same_as("child")}, {"flags", 0}, {"result", named("pidfd")}}},
       {"poll", {{"nfds", 1}, {"timeout", 0}, {"result", 0}}},
       {"write", {{"fd", same_as("write_end")}, {"count", 1}, {"byte", 'G'}}},
       {"close", {{"fd", same_as("read_end")}}},
       clock,
       {"poll", {{"nfds", 1}, {"timeout", 1000}, {"result", 1}}},
       clock,
       // The peek by the child's process ID and the reap by the descriptor,
       // each into a zeroed record, and the second reap that must find no
       // child.
       {"waitid",
        {{"idtype", P_PID},
         {"id", same_as("child")},
         {"options", WEXITED | WNOHANG | WNOWAIT},
         {"zeroed", 1}}},
       first_reap,
       second_reap,
       // The second child, killed: its pipe's read end closed, its
       // descriptor made, SIGKILL sent to it, its end reported within the
       // second and its reap by the descriptor killed by that signal.
       {"pipe", {{"read_fd", named("hold_read")}, {"write_fd", named("hold_write")}}},
       {"fork", {{"result", named("killed")}}},
       {"close", {{"fd", same_as("hold_read")}}},
       {"SYS_pidfd_open",
        {{"pid", same_as("killed")}, {"flags", 0}, {"result", named("killed_pidfd")}}},
       {"kill", {{"pid", same_as("killed")}, {"signal", SIGKILL}}},
       {"poll", {{"timeout", 1000}, {"result", 1}}},
       killed_reap,
       {"close", {{"fd", same_as("killed_pidfd")}}},
       {"close", {{"fd", same_as("hold_write")}}},
       {"close", {{"fd", same_as("pidfd")}}},
       {"close", {{"fd", same_as("write_end")}}},
       {"puts"}},
      values));

  // The child drops its copy of the write end, so that the parent's exit
  // gives it end of file, and takes the release byte only once the parent
  // has looked at it alive; it ends a moment later, while the parent waits.
  // The killed child may be killed before it records a call; what it
  // records is its fork and the close of its copy of its pipe's write end,
  // and it is killed in the read that never returns.
  const auto child = run.calls_of("child");
  constexpr size_t first_child_calls = 5;
  ASSERT_TRUE(follows_script(child,
                             {{"fork"},
                              {"close", {{"fd", same_as("write_end")}}},
                              {"read", {{"fd", same_as("read_end")}, {"count", 1}}},
                              {"nanosleep", {{"request", "0.050000000"}}},
                              {"_Exit", {{"status", 42}}}},
                             values, 0, script_end::more_may_follow));
  EXPECT_TRUE(follows_script(child, {{"fork"}, {"close", {{"fd", same_as("hold_write")}}}}, values,
                             first_child_calls, script_end::may_stop_short));
  const auto position = [&](const std::string& side, const std::string& function, int nth) {
    const recorded_call* call = run.find(side, function, nth);
    return call == nullptr ? run.calls.size() : static_cast<size_t>(call - run.calls.data());
  };
  EXPECT_LT(position("parent", "poll", 1), position("child", "read", 1));
}

}  // namespace
