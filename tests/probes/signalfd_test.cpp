// probe_signalfd against a system made wrong one call at a time by the shim.
#include <unistd.h>

#include <csignal>
#include <thread>

#include "harness.h"

namespace {

class SignalfdFailure : public ::testing::TestWithParam<const fault_case*> {};

TEST_P(SignalfdFailure, StopsAtTheFailedStepWithItsLine) {
  check_fault_case("probe_signalfd", *GetParam());
}

// clang-format off
const fault_case signalfd_failure_cases[] = {
    // A failed call: its step label and the error number the call left.
    {"EmptySet", {"sigemptyset=fail:EINVAL"}, "FAIL signalfd: sigset setup (errno={EINVAL})", "sigemptyset"},
    {"AddToSet", {"sigaddset=fail:EFAULT"}, "FAIL signalfd: sigset setup (errno={EFAULT})", "sigaddset"},
    {"Block", {"sigprocmask=fail:EACCES"}, "FAIL signalfd: sigprocmask block (errno={EACCES})", "sigprocmask"},
    {"Signalfd", {"signalfd=fail:EMFILE"}, "FAIL signalfd: signalfd (errno={EMFILE})", "signalfd"},
    {"Fork", {"fork=fail:EAGAIN"}, "FAIL signalfd: fork (errno={EAGAIN})", "fork"},
    {"Read", {"read=fail:EIO"}, "FAIL signalfd: read (errno={EIO})", "read"},
    {"Waitpid", {"waitpid=fail:ECHILD"}, "FAIL signalfd: waitpid (errno={ECHILD})", "waitpid"},
    {"Close", {"close=fail:EBADF"}, "FAIL signalfd: close (errno={EBADF})", "close"},
    {"Restore", {"sigprocmask#2=fail:ENOMEM"}, "FAIL signalfd: sigprocmask restore (errno={ENOMEM})", "sigprocmask", 2},

    // A short record did not fail the read, so the line carries whatever
    // errno held.
    {"ShortRead", {"read=count:100"}, "FAIL signalfd: read (errno={errno})", "read"},

    // Wrong fields, judged only after the clean-up.
    {"QueuedCode", {"read=ssi_code:SI_QUEUE"}, "FAIL signalfd: ssi_code={SI_QUEUE}", "sigprocmask", 2},
    {"OtherSignal", {"read=ssi_signo:SIGUSR2"}, "FAIL signalfd: ssi_signo={SIGUSR2}", "sigprocmask", 2},
    {"SignalAbove2To31", {"read=ssi_signo:0xFFFFFFFE"}, "FAIL signalfd: ssi_signo=4294967294", "sigprocmask", 2},
    {"SignalBeforeCode", {"read=ssi_signo:SIGUSR2", "read@parent#1=ssi_code:SI_QUEUE"}, "FAIL signalfd: ssi_signo={SIGUSR2}", "sigprocmask", 2},

    // A child killed after it sent: its status is reported and the record,
    // wrong as well, is not examined.
    {"ChildKilled", {"_Exit@child=signal:SIGKILL", "read=ssi_code:SI_QUEUE"}, "FAIL signalfd: child status={SIGKILL}", "sigprocmask", 2},
    {"ChildExitCode", {"_Exit@child=exit:3"}, "FAIL signalfd: child status=768", "sigprocmask", 2},
    // Every bit of the exit-code byte and of the signal number counts. Not
    // every system can end a process by signal 64 (QEMU's user mode cannot),
    // so that status, bit 6 alone, is forged.
    {"ChildExitCode128", {"_Exit@child=exit:128"}, "FAIL signalfd: child status=32768", "sigprocmask", 2},
    {"StatusOfSignal64", {"waitpid=status:64"}, "FAIL signalfd: child status=64", "sigprocmask", 2},
    // The status is a signed int, printed as one.
    {"NegativeStatus", {"waitpid=status:-1"}, "FAIL signalfd: child status=-1", "sigprocmask", 2},
    // The child inherits SIGUSR1 blocked, and still dies of it; a signal
    // that would leave it alive ends it with the shim's exit status 125
    // (status 125 << 8) rather than let it exit cleanly.
    {"ChildKilledByItsBlockedSignal", {"_Exit@child=signal:SIGUSR1"}, "FAIL signalfd: child status={SIGUSR1}", "sigprocmask", 2},
    {"ChildSignalThatLeavesItAlive", {"_Exit@child=signal:SIGCHLD"}, "FAIL signalfd: child status=32000", "sigprocmask", 2},

    // The signal already pending when the parent reaches its read.
    {"SignalBeforeRead", {"read=delay:300"}, "PASS signalfd", "sigprocmask", 2},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Steps, SignalfdFailure,
                         ::testing::ValuesIn(rows_of_table(signalfd_failure_cases)),
                         [](const auto& info) { return info.param->name; });

// A child whose kill fails ends with 1 and sends nothing: the parent's read
// waits, and only a SIGUSR1 from elsewhere lets it reach the child's status.
TEST(SignalfdKill, FailedKillShowsOnceAnotherSignalArrives) {
  bool read_was_waiting = false;
  const run_options options{
      .faults = {"kill@child=fail:EPERM"},
      .record = true,
      .while_running =
          [&](pid_t probe, const std::filesystem::path& record) {
            const bool child_ended = wait_for_call(record, "child", "_Exit");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            read_was_waiting = child_ended;
            for (const auto& call : read_record(record)) {
              read_was_waiting =
                  read_was_waiting && !(call.side == "parent" && call.function == "read");
            }
            kill(probe, SIGUSR1);
          },
  };
  const auto run = run_probe("probe_signalfd", options);
  EXPECT_TRUE(ended_with_verdict(run, "FAIL signalfd: child status=256"));
  EXPECT_TRUE(applied_every_fault(run, options.faults));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_TRUE(errno_changed_only_by_calls(run));
  EXPECT_TRUE(read_was_waiting);
}

// The core-image bit alone is no unclean end: the clean-exit check looks at
// the exit code and the signal number only.
TEST(SignalfdChildStatus, TheCoreImageBitAloneIsACleanExit) {
  const run_options options{.faults = {"waitpid=status:0x80"}, .record = true};
  const auto run = run_probe("probe_signalfd", options);
  EXPECT_TRUE(ended_with_verdict(run, "PASS signalfd"));
  EXPECT_TRUE(applied_every_fault(run, options.faults));
}

TEST(SignalfdScript, BlocksReadsReapsClosesAndRestoresInOrder) {
  // A mask that is not empty at the start shows that the restore hands back
  // the saved mask, not an empty one.
  const run_options options{.record = true, .blocked_at_start = {SIGUSR2}};
  const auto run = run_probe("probe_signalfd", options);
  ASSERT_TRUE(ended_with_verdict(run, "PASS signalfd"));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_TRUE(errno_changed_only_by_calls(run));

  EXPECT_TRUE(follows_script(
      run.calls_of("parent"),
      {{"sigemptyset"},
       {"sigaddset", {{"signal", SIGUSR1}}},
       {"sigprocmask",
        {{"how", SIG_BLOCK}, {"set", signal_bit(SIGUSR1)}, {"old", signal_bit(SIGUSR2)}}},
       {"signalfd",
        {{"fd", -1}, {"mask", signal_bit(SIGUSR1)}, {"flags", 0}, {"result", named("signals")}}},
       {"getpid", {{"result", run.pid}}},
       {"fork", {{"result", named("child")}}},
       {"read", {{"fd", same_as("signals")}, {"count", 128}}},
       {"waitpid", {{"pid", same_as("child")}, {"options", 0}}},
       {"close", {{"fd", same_as("signals")}}},
       {"sigprocmask", {{"how", SIG_SETMASK}, {"set", signal_bit(SIGUSR2)}, {"old", -1}}},
       {"puts"}}));
  EXPECT_TRUE(
      follows_script(run.calls_of("child"), {{"fork"},
                                             {"getppid", {{"result", run.pid}}},
                                             {"kill", {{"pid", run.pid}, {"signal", SIGUSR1}}},
                                             {"_Exit", {{"status", 0}}}}));
}

// probe_signalfd's child signals the process that forked it and no other:
// not an init, subreaper or harness that adopted it once its parent was
// gone, nor a group or every process when getppid gives 0 or -1.
struct adopter_case {
  std::string name;
  pid_t forged_parent;

  friend void PrintTo(const adopter_case& self, std::ostream* out) { *out << self.name; }
};

class SignalfdChildTarget : public ::testing::TestWithParam<adopter_case> {};

// The shim never lets a forged ID reach the real kill, so a child that
// signalled it shows only in the record. The child then ends with 1 as
// after a failed kill, and the parent's read waits until a SIGUSR1 from
// here lets it report that status.
TEST_P(SignalfdChildTarget, SignalsNoOneWhenItsParentIsAnother) {
  const run_options options{
      .faults = {"getppid@child=value:" + std::to_string(GetParam().forged_parent)},
      .record = true,
      .while_running =
          [](pid_t probe, const std::filesystem::path& record) {
            wait_for_call(record, "child", "_Exit");
            kill(probe, SIGUSR1);
          },
  };
  const auto run = run_probe("probe_signalfd", options);
  EXPECT_TRUE(ended_with_verdict(run, "FAIL signalfd: child status=256"));
  EXPECT_TRUE(applied_every_fault(run, options.faults));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  ASSERT_EQ(run.functions_of("child"), (std::vector<std::string>{"fork", "getppid", "_Exit"}));
  EXPECT_EQ(run.calls_of("child")[2].number("status"), 1);
}

const adopter_case adopter_cases[] = {
    {"ProcessGroup", 0},
    {"EveryProcess", -1},
    {"Init", 1},
    {"Harness", getpid()},
};

INSTANTIATE_TEST_SUITE_P(Adopters, SignalfdChildTarget, ::testing::ValuesIn(adopter_cases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
