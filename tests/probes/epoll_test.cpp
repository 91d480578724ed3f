// probe_epoll against a system made wrong one call at a time by the shim,
// the bounds of its waits, and its call script.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

// In a namespace of its own: the fault tests are built several files to a
// unit.
namespace epoll_probe {
namespace {

using std::chrono::milliseconds;

class EpollFailure : public ::testing::TestWithParam<const fault_case*> {};

TEST_P(EpollFailure, StopsAtTheFailedStepWithItsLine) {
  check_fault_case("probe_epoll", *GetParam());
}

// Every step before the wait, and after it, comes in a fixed order. Within
// the wait it is the timing that orders the reports; where a case needs a
// step of the wait at a fixed place, delaying the first wait by 300 ms has
// all three descriptors reported by that one wait.
// clang-format off
const fault_case epoll_failure_cases[] = {
    // A failed call: its step label and the error number the call left,
    // a different one at each step.
    {"EmptySet", {"sigemptyset=fail:EINVAL"}, "FAIL epoll: sigset setup (errno={EINVAL})", "sigemptyset"},
    {"AddToSet", {"sigaddset=fail:EFAULT"}, "FAIL epoll: sigset setup (errno={EFAULT})", "sigaddset"},
    {"Block", {"sigprocmask=fail:EPERM"}, "FAIL epoll: sigprocmask block (errno={EPERM})", "sigprocmask"},
    {"Signalfd", {"signalfd=fail:EMFILE"}, "FAIL epoll: signalfd (errno={EMFILE})", "signalfd"},
    {"Timerfd", {"timerfd_create=fail:ENFILE"}, "FAIL epoll: timerfd_create (errno={ENFILE})", "timerfd_create"},
    {"Eventfd", {"eventfd=fail:ENODEV"}, "FAIL epoll: eventfd (errno={ENODEV})", "eventfd"},
    {"DisarmedTimerfd", {"timerfd_create#2=fail:ENOMEM"}, "FAIL epoll: timerfd_create disarmed (errno={ENOMEM})", "timerfd_create", 2},
    {"EpollCreate", {"epoll_create1=fail:ENOSYS"}, "FAIL epoll: epoll_create1 (errno={ENOSYS})", "epoll_create1"},
    // Each descriptor is added by its kind; both timers are of one kind.
    {"WatchSignalfd", {"epoll_ctl[signalfd]=fail:EBADF"}, "FAIL epoll: epoll_ctl signalfd (errno={EBADF})", "epoll_ctl"},
    {"WatchTimerfd", {"epoll_ctl[timerfd]=fail:EEXIST"}, "FAIL epoll: epoll_ctl timerfd (errno={EEXIST})", "epoll_ctl", 2},
    {"WatchEventfd", {"epoll_ctl[eventfd]=fail:ENOSPC"}, "FAIL epoll: epoll_ctl eventfd (errno={ENOSPC})", "epoll_ctl", 3},
    {"WatchDisarmed", {"epoll_ctl[timerfd]#2=fail:ELOOP"}, "FAIL epoll: epoll_ctl disarmed (errno={ELOOP})", "epoll_ctl", 4},
    {"WaitBefore", {"epoll_wait=fail:EDEADLK"}, "FAIL epoll: epoll_wait before (errno={EDEADLK})", "epoll_wait"},
    {"ArmDisarmed", {"timerfd_settime=fail:ECANCELED"}, "FAIL epoll: timerfd_settime disarmed arm (errno={ECANCELED})", "timerfd_settime"},
    {"Disarm", {"timerfd_settime#2=fail:EOVERFLOW"}, "FAIL epoll: timerfd_settime disarm (errno={EOVERFLOW})", "timerfd_settime", 2},
    {"ClockBeforeArming", {"clock_gettime=fail:ENOENT"}, "FAIL epoll: clock_gettime (errno={ENOENT})", "clock_gettime"},
    {"Arm", {"timerfd_settime#3=fail:ERANGE"}, "FAIL epoll: timerfd_settime (errno={ERANGE})", "timerfd_settime", 3},
    {"TimeLeft", {"timerfd_gettime=fail:EBADF"}, "FAIL epoll: timerfd_gettime (errno={EBADF})", "timerfd_gettime"},
    {"Fork", {"fork=fail:EAGAIN"}, "FAIL epoll: fork (errno={EAGAIN})", "fork"},
    {"ClockBeforeWait", {"clock_gettime#2=fail:EACCES"}, "FAIL epoll: clock_gettime wait (errno={EACCES})", "clock_gettime", 2},
    {"Wait", {"epoll_wait#2=fail:EIO"}, "FAIL epoll: epoll_wait (errno={EIO})", "epoll_wait", 2},
    {"ClockAfterTimer", {"epoll_wait#2=delay:300", "clock_gettime#3=fail:ETIMEDOUT"}, "FAIL epoll: clock_gettime timerfd (errno={ETIMEDOUT})", "clock_gettime", 3},
    {"WaitAfter", {"epoll_wait#2=delay:300", "epoll_wait#3=fail:ENXIO"}, "FAIL epoll: epoll_wait after (errno={ENXIO})", "epoll_wait", 3},
    // A look that does not wait is never ended by a stop: one that fails
    // with EINTR fails, however often it would be made again.
    {"LookInterrupted", {"epoll_wait#2=delay:300", "epoll_wait#3+=fail:EINTR"}, "FAIL epoll: epoll_wait after (errno={EINTR})", "epoll_wait", 3},
    // With everything ready at the second wait, the third is the last look
    // and the fourth the wait for the timer armed again.
    {"ClockBeforeRearm", {"clock_gettime#4=fail:EINVAL", "epoll_wait#2=delay:300"}, "FAIL epoll: clock_gettime rearm (errno={EINVAL})", "clock_gettime", 4},
    {"Rearm", {"timerfd_settime#4=fail:EINVAL"}, "FAIL epoll: timerfd_settime rearm (errno={EINVAL})", "timerfd_settime", 4},
    {"WaitRearmed", {"epoll_wait#2=delay:300", "epoll_wait#4=fail:EIO"}, "FAIL epoll: epoll_wait rearm (errno={EIO})", "epoll_wait", 4},
    {"ClockAfterRearm", {"epoll_wait#2=delay:300", "clock_gettime#5=fail:EINVAL"}, "FAIL epoll: clock_gettime rearm (errno={EINVAL})", "clock_gettime", 5},
    {"ReadRearmed", {"read[timerfd]#2=fail:EIO"}, "FAIL epoll: read timerfd rearm (errno={EIO})", "read", 4},
    // With everything ready at the second wait, the fifth and sixth are the
    // looks at the unread counter, the seventh and eighth those after it
    // is modified and deleted; the counter's is the second and third
    // control of it.
    {"RaiseCounter", {"write=fail:EAGAIN"}, "FAIL epoll: write eventfd (errno={EAGAIN})", "write"},
    {"ShortRaise", {"write=count:4"}, "FAIL epoll: write eventfd (errno={errno})", "write"},
    {"LookAtLevel", {"epoll_wait#2=delay:300", "epoll_wait#5=fail:EIO"}, "FAIL epoll: epoll_wait level (errno={EIO})", "epoll_wait", 5},
    {"LookAtLevelAgain", {"epoll_wait#2=delay:300", "epoll_wait#6=fail:EBADF"}, "FAIL epoll: epoll_wait level (errno={EBADF})", "epoll_wait", 6},
    {"Modify", {"epoll_ctl[eventfd]#2=fail:ENOENT"}, "FAIL epoll: epoll_ctl modify (errno={ENOENT})", "epoll_ctl", 5},
    {"LookModified", {"epoll_wait#2=delay:300", "epoll_wait#7=fail:EINVAL"}, "FAIL epoll: epoll_wait modified (errno={EINVAL})", "epoll_wait", 7},
    {"Delete", {"epoll_ctl[eventfd]#3=fail:EPERM"}, "FAIL epoll: epoll_ctl delete (errno={EPERM})", "epoll_ctl", 6},
    {"LookDeleted", {"epoll_wait#2=delay:300", "epoll_wait#8=fail:EFAULT"}, "FAIL epoll: epoll_wait deleted (errno={EFAULT})", "epoll_wait", 8},
    {"Waitpid", {"waitpid=fail:ECHILD"}, "FAIL epoll: waitpid (errno={ECHILD})", "waitpid"},
    {"StatusFlags", {"fcntl=fail:EBADF"}, "FAIL epoll: fcntl F_GETFL signalfd (errno={EBADF})", "fcntl"},
    {"DescriptorFlags", {"fcntl#2=fail:EBADF"}, "FAIL epoll: fcntl F_GETFD signalfd (errno={EBADF})", "fcntl", 2},
    {"TimerStatusFlags", {"fcntl[timerfd]=fail:EIO"}, "FAIL epoll: fcntl F_GETFL timerfd (errno={EIO})", "fcntl", 3},
    {"CounterDescriptorFlags", {"fcntl[eventfd]#2=fail:EIO"}, "FAIL epoll: fcntl F_GETFD eventfd (errno={EIO})", "fcntl", 6},
    {"DisarmedStatusFlags", {"fcntl[timerfd]#3=fail:EIO"}, "FAIL epoll: fcntl F_GETFL disarmed (errno={EIO})", "fcntl", 7},
    {"EpollDescriptorFlags", {"fcntl#9=fail:EBADF"}, "FAIL epoll: fcntl F_GETFD epoll (errno={EBADF})", "fcntl", 9},
    {"CloseEpoll", {"close=fail:ESRCH"}, "FAIL epoll: close epoll (errno={ESRCH})", "close"},
    {"CloseDisarmed", {"close[timerfd]=fail:EBUSY"}, "FAIL epoll: close disarmed (errno={EBUSY})", "close", 2},
    {"CloseEventfd", {"close[eventfd]=fail:ENOTTY"}, "FAIL epoll: close eventfd (errno={ENOTTY})", "close", 3},
    {"CloseTimerfd", {"close[timerfd]#2=fail:EROFS"}, "FAIL epoll: close timerfd (errno={EROFS})", "close", 4},
    {"CloseSignalfd", {"close[signalfd]=fail:E2BIG"}, "FAIL epoll: close signalfd (errno={E2BIG})", "close", 5},
    {"Restore", {"sigprocmask#2=fail:EINTR"}, "FAIL epoll: sigprocmask restore (errno={EINTR})", "sigprocmask", 2},

    // Flags a system may not support: each rule applies only to a call
    // that gives them, so the disarmed timer's two relative armings pass
    // the rule that rejects an absolute one.
    {"SignalfdRejectsFlags", {"signalfd#1+=reject:SFD_NONBLOCK|SFD_CLOEXEC"}, "FAIL epoll: signalfd (errno={EINVAL})", "signalfd"},
    {"TimerfdRejectsCloexec", {"timerfd_create#1+=reject:TFD_CLOEXEC"}, "FAIL epoll: timerfd_create (errno={EINVAL})", "timerfd_create"},
    {"SecondTimerfdRejectsCloexec", {"timerfd_create#2+=reject:TFD_CLOEXEC"}, "FAIL epoll: timerfd_create disarmed (errno={EINVAL})", "timerfd_create", 2},
    {"TimerfdRejectsNonblock", {"timerfd_create#1+=reject:TFD_NONBLOCK"}, "FAIL epoll: timerfd_create (errno={EINVAL})", "timerfd_create"},
    {"EventfdRejectsFlags", {"eventfd#1+=reject:EFD_NONBLOCK|EFD_CLOEXEC"}, "FAIL epoll: eventfd (errno={EINVAL})", "eventfd"},
    {"AbsoluteTimeRejected", {"timerfd_settime#1+=reject:TFD_TIMER_ABSTIME"}, "FAIL epoll: timerfd_settime (errno={EINVAL})", "timerfd_settime", 3},
    // Flags accepted and not applied, as fcntl shows them.
    {"SignalfdBlocking", {"signalfd=ignore:SFD_NONBLOCK"}, lasting("FAIL epoll: signalfd not non-blocking flags=" + hex_word(O_RDWR)), "fcntl"},
    {"SignalfdKeptAcrossExec", {"signalfd=ignore:SFD_CLOEXEC"}, "FAIL epoll: signalfd not close-on-exec flags=0x00000000", "fcntl", 2},
    {"TimerfdBlocking", {"timerfd_create=ignore:TFD_NONBLOCK"}, lasting("FAIL epoll: timerfd not non-blocking flags=" + hex_word(O_RDWR)), "fcntl", 3},
    {"EventfdKeptAcrossExec", {"eventfd=ignore:EFD_CLOEXEC"}, "FAIL epoll: eventfd not close-on-exec flags=0x00000000", "fcntl", 6},
    {"DisarmedBlocking", {"timerfd_create#2=ignore:TFD_NONBLOCK"}, lasting("FAIL epoll: disarmed not non-blocking flags=" + hex_word(O_RDWR)), "fcntl", 7},
    {"EpollKeptAcrossExec", {"epoll_create1=ignore:EPOLL_CLOEXEC"}, "FAIL epoll: epoll not close-on-exec flags=0x00000000", "fcntl", 9},

    // The timer armed again and never reported, or woken only by the
    // wait's timeout each time, once interrupted; one such wait alone is
    // tried again.
    {"RearmedNeverReported", {"epoll_wait#2=delay:300", "epoll_wait#4+=never-ready"}, "FAIL epoll: rearmed timerfd reported=0", "clock_gettime", 5},
    {"RearmedWokenByTimeout", {"epoll_wait#2=delay:300", "epoll_wait#4+=wake-at-timeout"}, "FAIL epoll: epoll_wait woke at timeout ms={ms}", "read", 5},
    {"RearmedWokenLate", {"epoll_wait#2=delay:300", "epoll_wait#4+=wake-late:300"}, "FAIL epoll: epoll_wait woke late ms={ms}", "read", 5},
    {"RearmedWokenLateOnce", {"epoll_wait#2=delay:300", "epoll_wait#4=wake-late:300"}, "PASS epoll", "sigprocmask", 2},
    // Late by less than the bound: the wait is judged woken.
    {"RearmedWokenALittleLate", {"epoll_wait#2=delay:300", "epoll_wait#4+=wake-late:100"}, "PASS epoll", "sigprocmask", 2},
    {"RearmedWokenByTimeoutOnce", {"epoll_wait#2=delay:300", "epoll_wait#4=wake-at-timeout"}, "PASS epoll", "sigprocmask", 2},
    {"RearmedInterruptedOnce", {"epoll_wait#2=delay:300", "epoll_wait#4=fail:EINTR"}, "PASS epoll", "sigprocmask", 2},
    {"RearmedInterruptedTwice", {"epoll_wait#2=delay:300", "epoll_wait#4+=fail:EINTR"}, "FAIL epoll: epoll_wait rearm (errno={EINTR})", "epoll_wait", 5},

    // A level reported once only, a control that changes nothing, and a
    // modified watch that is no longer reported at all.
    // An absolute time read on the realtime clock has long passed: the
    // timer expired at its arming, before its deadline.
    {"TimerOnTheOtherClock", {"timerfd_create=other-clock"}, "FAIL epoll: timerfd early ms={ms}", "clock_gettime", 2},
    {"UnreadLevelReportedOnce", {"epoll_wait#2=delay:300", "epoll_wait[eventfd]#1+=reported-once"}, "FAIL epoll: unread eventfd reported=0", "epoll_wait", 6},
    {"UnreadLevelNeverReported", {"epoll_wait#2=delay:300", "epoll_wait[eventfd]#4+=never-ready"}, "FAIL epoll: unread eventfd reported=0", "epoll_wait", 5},
    // The timer's second read forged, so that it stays readable, and the
    // counter hidden: the one descriptor the look reports is not the
    // counter.
    {"LevelOfAnotherDescriptor", {"epoll_wait#2=delay:300", "read[timerfd]#2=count:8", "epoll_wait[eventfd]#5+=never-ready"}, "FAIL epoll: unread eventfd reported=1", "epoll_wait", 5},
    {"ModifyChangesNothing", {"epoll_wait#2=delay:300", "epoll_ctl#1+=no-op:EPOLL_CTL_MOD"}, lasting("FAIL epoll: modified eventfd events=" + hex_word(EPOLLIN)), "epoll_wait", 7},
    {"ModifiedNeverReported", {"epoll_wait#2=delay:300", "epoll_wait#7+=never-ready"}, "FAIL epoll: modified eventfd events=0x00000000", "epoll_wait", 7},
    {"DeleteChangesNothing", {"epoll_wait#2=delay:300", "epoll_ctl#1+=no-op:EPOLL_CTL_DEL"}, "FAIL epoll: deleted eventfd reported=1", "epoll_wait", 8},

    // The child's end, judged right after the reap.
    {"ChildExitCode", {"_Exit@child=exit:3"}, "FAIL epoll: child status=768", "waitpid"},
    {"ChildExitCode128", {"_Exit@child=exit:128"}, "FAIL epoll: child status=32768", "waitpid"},
    {"ChildKilled", {"_Exit@child=signal:SIGKILL"}, "FAIL epoll: child status={SIGKILL}", "waitpid"},
    // Not every system can end a process by signal 64, so that status is
    // forged; the status is a signed int, printed as one.
    {"StatusOfSignal64", {"waitpid=status:64"}, "FAIL epoll: child status=64", "waitpid"},
    {"NegativeStatus", {"waitpid=status:-1"}, "FAIL epoll: child status=-1", "waitpid"},
    // The core-image bit alone is no unclean end.
    {"CoreImageBitAlone", {"waitpid=status:0x80"}, "PASS epoll", "sigprocmask", 2},

    // Sound timings the probe must take: everything ready by the time of
    // the first wait, and a timer armed only after its deadline has passed,
    // which expires at once and is still not early.
    {"AllReadyAtTheFirstWait", {"epoll_wait#2=delay:300"}, "PASS epoll", "sigprocmask", 2},
    {"ArmedAfterItsDeadline", {"timerfd_settime#3=delay:150"}, "PASS epoll", "sigprocmask", 2},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Steps, EpollFailure,
                         ::testing::ValuesIn(rows_of_table(epoll_failure_cases)),
                         [](const auto& info) { return info.param->name; });

// A case stopped inside the wait, where the order in which the child and
// the clock make the descriptors ready decides which read or wait is the
// n-th: its stop call is the parent's last before the verdict, found by
// the descriptor it names rather than by its count.
struct loop_case {
  const char* name;
  std::initializer_list<const char*> faults;
  const char* verdict;  // "{errno}" as in fault_case
  const char* stop_function;
  // The call that made the descriptor the stop call names (its first
  // call), or empty for a stop call that names none.
  std::string_view stop_names_made_by;
  milliseconds at_least;
  milliseconds at_most;
  int child_exit_code = -1;  // or -1 where the child's end is not the point

  friend void PrintTo(const loop_case& self, std::ostream* out) { *out << self.name; }
  friend void PrintTo(const loop_case* self, std::ostream* out) { *out << self->name; }
};

class EpollLoop : public ::testing::TestWithParam<const loop_case*> {};

TEST_P(EpollLoop, StopsAtTheReportedDescriptorWithinItsBound) {
  const loop_case& param = *GetParam();
  const run_options options{.faults = rules_of(param.faults), .record = true};
  const auto run = run_probe("probe_epoll", options);
  const auto parent = run.calls_of("parent");
  ASSERT_GE(parent.size(), 2U) << run.out;
  const recorded_call& stop = parent[parent.size() - 2];
  EXPECT_EQ(stop.function, param.stop_function) << "the call before the verdict";
  if (!param.stop_names_made_by.empty()) {
    const recorded_call* made = run.find("parent", std::string(param.stop_names_made_by));
    ASSERT_NE(made, nullptr) << param.stop_names_made_by;
    EXPECT_EQ(stop.number(stop.function == "epoll_wait" ? "epfd" : "fd"), made->number("result"))
        << "the stop call names another descriptor";
  }
  std::string verdict = param.verdict;
  const std::string errno_token = "{errno}";
  if (const auto token = verdict.find(errno_token); token != std::string::npos) {
    verdict.replace(token, errno_token.size(), stop.field("errno"));
  }
  EXPECT_TRUE(ended_with_verdict(run, verdict));
  EXPECT_TRUE(applied_every_fault(run, options.faults));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_TRUE(errno_changed_only_by_calls(run));
  EXPECT_TRUE(left_nothing_running(run));
  EXPECT_TRUE(verdict_table_meaning(with_platform_numbers(verdict)).has_value())
      << "no verdict table row for " << verdict;
  EXPECT_GE(run.elapsed, param.at_least);
  EXPECT_LT(run.elapsed, param.at_most);
  if (param.child_exit_code >= 0) {
    const auto child = run.calls_of("child");
    ASSERT_FALSE(child.empty());
    EXPECT_EQ(child.back().function, "_Exit");
    EXPECT_EQ(child.back().number("status"), param.child_exit_code);
  }
}

// The timer cannot be reported before its deadline, 100 ms in. A case that
// stops at a read ends as soon as its descriptor is reported; 2 s is twice
// the probe's whole bound, room for a loaded machine. A descriptor never
// reported ends the wait by the clock, 900 ms after the deadline: 1 s after
// the probe's first clock reading, which comes after its start, so no
// sooner than 1 s into the run, and well before 2 s.
constexpr milliseconds no_wait{0};
constexpr milliseconds timer_deadline{100};
constexpr milliseconds whole_wait{1000};
constexpr milliseconds bound{2000};

// clang-format off
const loop_case loop_cases[] = {
    // Failed and short reads; a short read sets no error number.
    {"ReadSignalfd", {"read[signalfd]=fail:EPIPE"}, "FAIL epoll: read signalfd (errno={EPIPE})", "read", "signalfd", no_wait, bound},
    {"ShortSignalRecord", {"read[signalfd]=count:100"}, "FAIL epoll: read signalfd (errno={errno})", "read", "signalfd", no_wait, bound},
    {"ReadEventfd", {"read[eventfd]=fail:EFBIG"}, "FAIL epoll: read eventfd (errno={EFBIG})", "read", "eventfd", no_wait, bound},
    {"ShortCount", {"read[eventfd]=count:4"}, "FAIL epoll: read eventfd (errno={errno})", "read", "eventfd", no_wait, bound},
    {"ReadTimerfd", {"read[timerfd]=fail:ESPIPE"}, "FAIL epoll: read timerfd (errno={ESPIPE})", "read", "timerfd_create", timer_deadline, bound},
    {"ShortExpirations", {"read[timerfd]=count:4"}, "FAIL epoll: read timerfd (errno={errno})", "read", "timerfd_create", timer_deadline, bound},

    // Wrong values read, printed as read: the record's number unsigned.
    {"OtherSignal", {"read[signalfd]=ssi_signo:SIGUSR2"}, "FAIL epoll: ssi_signo={SIGUSR2}", "read", "signalfd", no_wait, bound},
    {"SignalAbove2To31", {"read[signalfd]=ssi_signo:0xFFFFFFFE"}, "FAIL epoll: ssi_signo=4294967294", "read", "signalfd", no_wait, bound},
    {"QueuedCode", {"read[signalfd]=ssi_code:SI_QUEUE"}, "FAIL epoll: ssi_code={SI_QUEUE}", "read", "signalfd", no_wait, bound},
    {"CountOfTwo", {"read[eventfd]=value:2"}, "FAIL epoll: count=2", "read", "eventfd", no_wait, bound},
    {"CountHuge", {"read[eventfd]=value:0xFFFFFFFFFFFFFFFE"}, "FAIL epoll: count=18446744073709551614", "read", "eventfd", no_wait, bound},
    // A whole read that delivers nothing shows the probe's own 0.
    {"CountReadMovesNothing", {"read[eventfd]=count:8"}, "FAIL epoll: count=0", "read", "eventfd", no_wait, bound},
    {"NoExpirations", {"read[timerfd]=value:0"}, "FAIL epoll: expirations=0", "read", "timerfd_create", timer_deadline, bound},
    {"ExpirationsReadMovesNothing", {"read[timerfd]=count:8"}, "FAIL epoll: expirations=0", "read", "timerfd_create", timer_deadline, bound},

    // A descriptor still readable after its read is reported again by the
    // next wait: the counter not reset, with the timer held off (its
    // deadline, taken as relative, hours away) so that the loop goes on;
    // the timer whose read took nothing, with the other two hidden.
    {"CounterNotReset", {"read[eventfd]=no-reset", "timerfd_settime#1+=relative"}, "FAIL epoll: eventfd reported=2", "epoll_wait", "epoll_create1", no_wait, bound},
    {"TimerNotConsumed", {"read[timerfd]=value:1", "epoll_wait[signalfd]#1+=never-ready", "epoll_wait[eventfd]#1+=never-ready"}, "FAIL epoll: timerfd reported=2", "epoll_wait", "epoll_create1", timer_deadline, bound},
    // The timer armed after its deadline is ready before the child runs,
    // so the counter, which the child raises after it signals, is the last
    // reported; its read consumed nothing, and the last wait, which does
    // not block, reports it again.
    {"LastCounterNotConsumed", {"timerfd_settime#3=delay:150", "read[eventfd]=value:1"}, "FAIL epoll: eventfd reported=2", "epoll_wait", "epoll_create1", milliseconds(150), bound},

    // Never reported: the probe gives up on its clock after a last look
    // that does not wait, and names the first missing in the order
    // that the child and the clock make the three ready.
    {"SignalfdNeverReported", {"epoll_wait[signalfd]#1+=never-ready"}, "FAIL epoll: signalfd reported=0", "epoll_wait", "", whole_wait, bound},
    {"EventfdNeverReported", {"epoll_wait[eventfd]#1+=never-ready"}, "FAIL epoll: eventfd reported=0", "epoll_wait", "", whole_wait, bound},
    // The kind counts both timers: the disarmed one is hidden too.
    {"TimerfdNeverReported", {"epoll_wait[timerfd]#1+=never-ready"}, "FAIL epoll: timerfd reported=0", "epoll_wait", "", whole_wait, bound},
    {"NothingReported", {"epoll_wait#1+=never-ready"}, "FAIL epoll: signalfd reported=0", "epoll_wait", "", whole_wait, bound},
    {"CounterAndTimerNeverReported", {"epoll_wait[eventfd]#1+=never-ready", "epoll_wait[timerfd]#1+=never-ready"}, "FAIL epoll: eventfd reported=0", "epoll_wait", "", whole_wait, bound},
    {"AbsoluteTimeTakenRelative", {"timerfd_settime#1+=relative"}, "FAIL epoll: timerfd reported=0", "epoll_wait", "", whole_wait, bound},
    // The child's failures show the same way: a child whose kill fails, or
    // whose parent is another, sends nothing and raises nothing (exit code
    // 1); one whose write fails or moves nothing has signalled (2, or 0 for
    // a write that claims it moved all 8 bytes).
    {"ChildKillFails", {"kill@child=fail:EPERM"}, "FAIL epoll: signalfd reported=0", "epoll_wait", "", whole_wait, bound, 1},
    {"ChildSeesAnotherParent", {"getppid@child=value:1"}, "FAIL epoll: signalfd reported=0", "epoll_wait", "", whole_wait, bound, 1},
    {"ChildWriteFails", {"write@child=fail:EIO"}, "FAIL epoll: eventfd reported=0", "epoll_wait", "", whole_wait, bound, 2},
    {"ChildWriteShort", {"write@child=count:4"}, "FAIL epoll: eventfd reported=0", "epoll_wait", "", whole_wait, bound, 2},
    {"ChildWriteMovesNothing", {"write@child=count:8"}, "FAIL epoll: eventfd reported=0", "epoll_wait", "", whole_wait, bound, 0},

    // A wait that ends early is no deadline: one that times out at once, and
    // one interrupted, are followed by another wait.
    {"WaitTimesOutAtOnce", {"epoll_wait#2=expire"}, "PASS epoll", "sigprocmask", "", timer_deadline, bound, 0},
    {"WaitInterrupted", {"epoll_wait#2=fail:EINTR"}, "PASS epoll", "sigprocmask", "", timer_deadline, bound, 0},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Wait, EpollLoop, ::testing::ValuesIn(rows_of_table(loop_cases)),
                         [](const auto& info) { return info.param->name; });

// A disarming that changes nothing leaves the second timer to expire every
// 20 ms; so it does where the disarming comes only after the first expiry.
// Which other descriptors that wait reports, and the probe reads before it
// comes to the timer, is a matter of timing: the call before the verdict
// is not judged.
TEST(EpollDisarm, ADisarmingThatChangesNothingIsReported) {
  const std::vector<std::string> fault_sets[] = {
      {"timerfd_settime#1+=keep-armed"},
      {"timerfd_settime#1+=keep-armed", "timerfd_settime#2=delay:50"},
  };
  for (const auto& faults : fault_sets) {
    SCOPED_TRACE(faults.back());
    const auto run = run_probe("probe_epoll", {.faults = faults, .record = true});
    EXPECT_TRUE(ended_with_verdict(run, "FAIL epoll: disarmed reported=1"));
    EXPECT_TRUE(applied_every_fault(run, faults));
    EXPECT_TRUE(printed_once_by_parent_after_fork(run));
    EXPECT_TRUE(errno_changed_only_by_calls(run));
    EXPECT_TRUE(left_nothing_running(run));
  }
}

// Every wait in the loop is bounded by what is left of the second, not by
// a second of its own. With the signal hidden, the last wait is made after
// the timer was reported, no sooner than its deadline, so at most 900 ms
// are left for it; it times out, the clock reading after it finds the
// second over, and one last look that does not wait ends the loop.
TEST(EpollLoopBound, EveryWaitHasWhatIsLeftOfTheSecond) {
  const run_options options{.faults = {"epoll_wait[signalfd]#1+=never-ready"}, .record = true};
  const auto run = run_probe("probe_epoll", options);
  ASSERT_TRUE(ended_with_verdict(run, "FAIL epoll: signalfd reported=0"));
  const auto parent = run.calls_of("parent");
  std::vector<long long> timeouts;
  for (size_t index = 1; index < parent.size(); ++index) {
    if (parent[index].function == "epoll_wait" && parent[index].number("timeout") != 0) {
      EXPECT_EQ(parent[index - 1].function, "clock_gettime") << index;
      timeouts.push_back(parent[index].number("timeout"));
    }
  }
  ASSERT_GE(timeouts.size(), 2U);
  EXPECT_LE(timeouts.front(), whole_wait.count());
  for (size_t index = 1; index < timeouts.size(); ++index) {
    EXPECT_LE(timeouts[index], timeouts[index - 1]) << index;
  }
  EXPECT_GT(timeouts.back(), 0);
  EXPECT_LE(timeouts.back(), (whole_wait - timer_deadline).count());
  ASSERT_GE(parent.size(), 4U);
  const auto& last_look = parent[parent.size() - 2];
  EXPECT_EQ(last_look.function, "epoll_wait");
  EXPECT_EQ(last_look.number("timeout"), 0);
  EXPECT_EQ(parent[parent.size() - 3].function, "clock_gettime");
  EXPECT_EQ(parent[parent.size() - 4].function, "epoll_wait");
  EXPECT_EQ(parent[parent.size() - 4].number("result"), 0);
}

// Started with a SIGUSR1 already pending, as by hand, the signal
// descriptor is readable before the child exists.
TEST(EpollStart, PendingSignalIsReadyBeforeAnything) {
  const run_options options{.record = true, .pending_at_start = {SIGUSR1}};
  const auto run = run_probe("probe_epoll", options);
  EXPECT_TRUE(ended_with_verdict(run, "FAIL epoll: ready before=1"));
  EXPECT_TRUE(verdict_table_meaning(with_platform_numbers("FAIL epoll: ready before=1")));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  const auto parent = run.calls_of("parent");
  ASSERT_GE(parent.size(), 2U);
  const auto& wait = parent[parent.size() - 2];
  EXPECT_EQ(wait.function, "epoll_wait");
  EXPECT_EQ(wait.number("timeout"), 0);
  EXPECT_EQ(run.find("parent", "fork"), nullptr);
}

// Linux ends a waiting epoll_wait with EINTR when its process is stopped
// and continued, no handler needed. The child's signal held back 400 ms
// keeps the parent waiting after the timer's read, where it is stopped.
TEST(EpollStop, WaitsOnAfterAStopAndContinue) {
  const run_options options{
      .faults = {"kill@child=delay:400"},
      .record = true,
      .while_running =
          [](pid_t probe, const std::filesystem::path& record) {
            ASSERT_TRUE(wait_for_call(record, "parent", "read"));
            kill(probe, SIGSTOP);
            std::this_thread::sleep_for(milliseconds(50));
            kill(probe, SIGCONT);
          },
  };
  // Under a slow emulator the stop can land between two waits: each run
  // must pass, and one of a few must have its wait interrupted.
  constexpr int attempts = 3;
  bool interrupted = false;
  for (int attempt = 0; attempt < attempts && !interrupted; ++attempt) {
    const auto run = run_probe("probe_epoll", options);
    EXPECT_TRUE(ended_with_verdict(run, "PASS epoll"));
    EXPECT_TRUE(errno_changed_only_by_calls(run));
    for (const auto& call : run.calls_of("parent")) {
      interrupted = interrupted || (call.function == "epoll_wait" && call.number("result") < 0 &&
                                    call.number("errno") == EINTR);
    }
  }
  EXPECT_TRUE(interrupted) << "the stop never met a wait in " << attempts << " runs";
}

// A stop longer than the probe's whole wait, by SIGSTOP or a freezer (or
// a debugger, a paused container), ends with every descriptor ready and
// none yet reported: the probe must look once more, without waiting,
// before it judges.
class EpollPause : public ::testing::TestWithParam<bool> {};

TEST_P(EpollPause, PassesAfterAPausePastItsWait) {
  const bool by_freezer = GetParam();
  freezer_group group;
  if (by_freezer && !group) {
    GTEST_SKIP() << "no control group hierarchy that this user may write to";
  }
  const run_options options{
      .record = true,
      .time_limit = std::chrono::seconds(10),
      .while_running = pause_after_call("fork", milliseconds(1500), by_freezer ? &group : nullptr),
  };
  const auto run = run_probe("probe_epoll", options);
  EXPECT_TRUE(ended_with_verdict(run, "PASS epoll"));
}

INSTANTIATE_TEST_SUITE_P(StopOrFreeze, EpollPause, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Freezer" : "Sigstop"; });

// What another process does to the probe's set and descriptors while it
// waits. Only the kernel can make a set report a descriptor it does not
// watch, or without the events it was added for; another process that
// shares the set can: it adds a counter of its own, under data that names
// one of the probe's descriptors or none, and the probe must still tell.
enum class epoll_meddling {
  readable_as_timer,      // reported at once, long before the deadline
  readable_as_disarmed,   // as if the disarm had not taken
  readable_as_unknown,    // data that names no descriptor of the probe's
  writable_only,          // reported for EPOLLOUT alone
  signal_again,           // a second SIGUSR1 once the first was read
  readable_when_rearmed,  // as the probe's counter, once all three were read
};

// Waits, for at most 5 s, until the record holds `count` calls of
// `function` by the parent.
bool wait_for_parent_calls(const std::filesystem::path& record, const std::string& function,
                           size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    size_t made = 0;
    for (const auto& call : read_record(record)) {
      made += call.side == "parent" && call.function == function ? 1 : 0;
    }
    if (made >= count) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

struct epoll_meddling_case {
  std::string name;
  std::vector<std::string> faults;
  // The line, or, for a report without EPOLLIN or a timer reported early,
  // the line up to its number.
  std::string verdict;
  epoll_meddling act;

  friend void PrintTo(const epoll_meddling_case* self, std::ostream* out) { *out << self->name; }
};

class EpollMeddled : public ::testing::TestWithParam<const epoll_meddling_case*> {};

// A number no descriptor of the probe's has.
constexpr int unknown_descriptor = 1000;

TEST_P(EpollMeddled, ToldFromTheDescriptorsItWatches) {
  const auto& param = *GetParam();
  if (lacks_call("pidfd_getfd")) {
    GTEST_SKIP() << implementation().name << " has no pidfd_getfd to reach the probe's epoll set";
  }
  int set_copy = -1;
  int own_counter = -1;
  bool acted = false;
  const run_options options{
      .faults = param.faults,
      .record = true,
      .while_running =
          [&](pid_t probe, const std::filesystem::path& record) {
            if (param.act == epoll_meddling::signal_again) {
              acted = wait_for_call(record, "parent", "read") && kill(probe, SIGUSR1) == 0;
              return;
            }
            // The wait before anything happens is over; the disarmed
            // timer's arming, and so the deadline, is held back. Or the
            // loop has read all three: the counter, added idle, is raised
            // once the timer is armed again, hours ahead.
            const bool rearmed = param.act == epoll_meddling::readable_when_rearmed;
            if (rearmed ? !wait_for_parent_calls(record, "read", 3)
                        : !wait_for_call(record, "parent", "epoll_wait")) {
              return;
            }
            const auto calls = read_record(record);
            std::vector<long long> timers;
            long long set = -1;
            long long counter = -1;
            for (const auto& call : calls) {
              if (call.side == "parent" && call.function == "timerfd_create") {
                timers.push_back(call.number("result"));
              } else if (call.side == "parent" && call.function == "epoll_create1") {
                set = call.number("result");
              } else if (call.side == "parent" && call.function == "eventfd") {
                counter = call.number("result");
              }
            }
            if (timers.size() != 2 || set < 0) {
              return;
            }
            set_copy = copy_of_descriptor(probe, static_cast<int>(set));
            const bool writable = param.act == epoll_meddling::writable_only;
            own_counter = eventfd(writable || rearmed ? 0 : 1, EFD_CLOEXEC);
            const long long named = param.act == epoll_meddling::readable_as_timer      ? timers[0]
                                    : param.act == epoll_meddling::readable_as_disarmed ? timers[1]
                                    : rearmed                                           ? counter
                                              : unknown_descriptor;
            epoll_event watch = {.events = writable ? EPOLLOUT : EPOLLIN,
                                 .data = {.fd = static_cast<int>(named)}};
            acted = set_copy >= 0 && own_counter >= 0 &&
                    epoll_ctl(set_copy, EPOLL_CTL_ADD, own_counter, &watch) == 0;
            if (acted && rearmed) {
              acted = wait_for_parent_calls(record, "timerfd_settime", 4) &&
                      eventfd_write(own_counter, 1) == 0;
            }
          },
  };
  const auto run = run_probe("probe_epoll", options);
  // The counter stays in the set only while it is open.
  close(own_counter);
  close(set_copy);
  ASSERT_TRUE(acted) << run.out;
  EXPECT_TRUE(applied_every_fault(run, param.faults));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_TRUE(errno_changed_only_by_calls(run));
  EXPECT_TRUE(left_nothing_running(run));
  if (param.act == epoll_meddling::writable_only) {
    std::array<char, 16> events{};
    std::snprintf(events.data(), events.size(), "0x%08X", static_cast<unsigned>(EPOLLOUT));
    EXPECT_TRUE(ended_with_verdict(run, param.verdict + events.data()));
    return;
  }
  if (param.act != epoll_meddling::readable_as_timer) {
    EXPECT_TRUE(ended_with_verdict(run, param.verdict));
    return;
  }
  // Reported as soon as the wait began, all but the few milliseconds of
  // the fork of the 100 ms were left.
  ASSERT_TRUE(run.out.starts_with(param.verdict)) << run.out;
  const std::string line = run.out.substr(0, run.out.size() - 1);
  EXPECT_TRUE(ended_with_verdict(run, line));
  EXPECT_TRUE(verdict_table_meaning(line).has_value()) << line;
  long long left = -1;
  const char* digits = line.data() + param.verdict.size();
  const auto parsed = std::from_chars(digits, line.data() + line.size(), left);
  ASSERT_EQ(parsed.ptr, line.data() + line.size()) << line;
  EXPECT_GT(left, 0);
  EXPECT_LE(left, timer_deadline.count());
}

// clang-format off
const epoll_meddling_case epoll_meddling_cases[] = {
    {"ReportedAsTheTimerBeforeItsDeadline", {"timerfd_settime#1=delay:200"}, "FAIL epoll: timerfd early ms=", epoll_meddling::readable_as_timer},
    {"ReportedAsTheDisarmedTimer", {"timerfd_settime#1=delay:200"}, "FAIL epoll: disarmed reported=1", epoll_meddling::readable_as_disarmed},
    {"ReportedAsNoDescriptorOfItsOwn", {"timerfd_settime#1=delay:200"}, "FAIL epoll: reported fd=1000", epoll_meddling::readable_as_unknown},
    {"ReportedWithoutEpollin", {"timerfd_settime#1=delay:200"}, "FAIL epoll: events=", epoll_meddling::writable_only},
    // The counter held back keeps the loop waiting after the signal's read.
    {"SignalledAgain", {"write@child=delay:400"}, "FAIL epoll: signalfd reported=2", epoll_meddling::signal_again},
    // What wakes the wait for the timer armed again must be the timer.
    {"ReportedWhenTheTimerIsArmedAgain", {"timerfd_settime#4=relative"}, "FAIL epoll: rearmed timerfd reported=1", epoll_meddling::readable_when_rearmed},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(OtherProcess, EpollMeddled,
                         ::testing::ValuesIn(rows_of_table(epoll_meddling_cases)),
                         [](const auto& info) { return info.param->name; });

long long monotonic_nanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

TEST(EpollScript, WatchesThreeDescriptorsAndReadsEachOnceAsReported) {
  // A mask that is not empty at the start shows that the restore hands back
  // the saved mask, not an empty one.
  const run_options options{.record = true, .blocked_at_start = {SIGUSR2}};
  const long long started = monotonic_nanoseconds();
  const auto run = run_probe("probe_epoll", options);
  const long long ended = monotonic_nanoseconds();
  ASSERT_TRUE(ended_with_verdict(run, "PASS epoll"));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_TRUE(errno_changed_only_by_calls(run));
  EXPECT_GE(run.elapsed, timer_deadline);

  const auto parent = run.calls_of("parent");
  const expected_call clock{"clock_gettime", {{"clock", CLOCK_MONOTONIC}}};
  const auto watch = [](const char* descriptor) {
    return expected_call{"epoll_ctl",
                         {{"epfd", same_as("set")},
                          {"op", EPOLL_CTL_ADD},
                          {"fd", same_as(descriptor)},
                          {"events", EPOLLIN}}};
  };
  const auto look = [](int ready) {
    return expected_call{"epoll_wait",
                         {{"epfd", same_as("set")}, {"timeout", 0}, {"result", ready}}};
  };
  const long long delay = std::chrono::nanoseconds(timer_deadline).count();
  script_values values;
  ASSERT_TRUE(follows_script(
      parent,
      {{"sigemptyset"},
       {"sigaddset", {{"signal", SIGUSR1}}},
       {"sigprocmask", {{"how", SIG_BLOCK}, {"set", signal_bit(SIGUSR1)}}},
       {"signalfd",
        {{"fd", -1},
         {"mask", signal_bit(SIGUSR1)},
         {"flags", SFD_NONBLOCK | SFD_CLOEXEC},
         {"result", named("signals")}}},
       {"timerfd_create",
        {{"clock", CLOCK_MONOTONIC},
         {"flags", TFD_NONBLOCK | TFD_CLOEXEC},
         {"result", named("timer")}}},
       {"eventfd",
        {{"count", 0}, {"flags", EFD_NONBLOCK | EFD_CLOEXEC}, {"result", named("counter")}}},
       {"timerfd_create",
        {{"clock", CLOCK_MONOTONIC},
         {"flags", TFD_NONBLOCK | TFD_CLOEXEC},
         {"result", named("disarmed")}}},
       {"epoll_create1", {{"flags", EPOLL_CLOEXEC}, {"result", named("set")}}},
       watch("signals"),
       watch("timer"),
       watch("counter"),
       watch("disarmed"),
       {"epoll_wait", {{"epfd", same_as("set")}, {"max", 4}, {"timeout", 0}}},
       // The second timer: armed relative 20 ms ahead, every 20 ms, then
       // disarmed.
       {"timerfd_settime",
        {{"fd", same_as("disarmed")},
         {"flags", 0},
         {"value", "0.020000000"},
         {"interval", "0.020000000"}}},
       {"timerfd_settime",
        {{"fd", same_as("disarmed")},
         {"flags", 0},
         {"value", "0.000000000"},
         {"interval", "0.000000000"}}},
       clock,
       // The first timer: one-shot, at an absolute time on the monotonic
       // clock 100 ms after a reading taken during the run.
       {"timerfd_settime",
        {{"fd", same_as("timer")},
         {"flags", TFD_TIMER_ABSTIME},
         {"interval", "0.000000000"},
         {"old", "null"},
         {"value", named("deadline")},
         {"value", meets("100 ms after a time within the run",
                         [&](const std::string& text, const script_values&) {
                           const long long deadline = recorded_nanoseconds(text);
                           return deadline >= started + delay && deadline <= ended + delay;
                         })}}},
       // Asked at once, the timer has its whole delay, or nearly, still to
       // run.
       {"timerfd_gettime",
        {{"fd", same_as("timer")},
         {"value", meets("more than none",
                         [](const std::string& text, const script_values&) {
                           return recorded_nanoseconds(text) > 0;
                         })}}},
       {"getpid", {{"result", run.pid}}},
       {"fork", {{"result", named("child")}}}},
      values, 0, script_end::more_may_follow));

  // The wait: each wait after a clock reading, each read as its descriptor
  // is reported, the timer's after a clock reading too, until all three
  // have been read once; then a last wait that finds nothing.
  std::map<std::string, std::vector<expected_call>> unread = {
      {"signals", {{"read", {{"fd", same_as("signals")}, {"count", 128}, {"result", 128}}}}},
      {"counter", {{"read", {{"fd", same_as("counter")}, {"count", 8}, {"result", 8}}}}},
      {"timer", {clock, {"read", {{"fd", same_as("timer")}, {"count", 8}, {"result", 8}}}}}};
  size_t index = 20;
  while (!unread.empty()) {
    ASSERT_TRUE(follows_script(
        parent,
        {clock,
         {"epoll_wait",
          {{"epfd", same_as("set")}, {"max", 4}, {"timeout", in_range(1, whole_wait.count())}}}},
        values, index, script_end::more_may_follow));
    const long long reported = parent[index + 1].number("result");
    index += 2;
    for (long long report = 0; report < reported; ++report) {
      ::testing::AssertionResult none_read = ::testing::AssertionFailure();
      const auto read = std::find_if(unread.begin(), unread.end(), [&](const auto& entry) {
        const auto result =
            follows_script(parent, entry.second, values, index, script_end::more_may_follow);
        none_read << "\n  as the read of " << entry.first << ": " << result.message();
        return static_cast<bool>(result);
      });
      ASSERT_TRUE(read != unread.end()) << "no unread descriptor's read:" << none_read.message();
      index += read->second.size();
      unread.erase(read);
    }
  }
  // The timer armed again 100 ms after a clock reading, at an absolute
  // time, wakes the wait that follows, which reports it alone. The counter
  // raised by one and left unread is reported by two looks; then watched
  // for writing alone, then taken out of the set, each change followed by
  // a look. Each descriptor's flags as fcntl shows them: the status flags
  // of the four made non-blocking, and the descriptor flags of all five.
  const auto flags = [](const char* descriptor, int command) {
    return expected_call{"fcntl", {{"fd", same_as(descriptor)}, {"cmd", command}}};
  };
  const auto closed = [](const char* descriptor) {
    return expected_call{"close", {{"fd", same_as(descriptor)}}};
  };
  EXPECT_TRUE(follows_script(
      parent,
      {look(0),
       clock,
       {"timerfd_settime",
        {{"fd", same_as("timer")},
         {"flags", TFD_TIMER_ABSTIME},
         {"interval", "0.000000000"},
         {"value", meets("after the first deadline",
                         [](const std::string& text, const script_values& named_values) {
                           return recorded_nanoseconds(text) >
                                  recorded_nanoseconds(named_values.at("deadline"));
                         })}}},
       {"epoll_wait", {{"epfd", same_as("set")}, {"timeout", 500}, {"result", 1}}},
       clock,
       {"read", {{"fd", same_as("timer")}, {"count", 8}, {"result", 8}}},
       {"write", {{"fd", same_as("counter")}, {"count", 8}, {"value", 1}}},
       look(1),
       look(1),
       {"epoll_ctl",
        {{"epfd", same_as("set")},
         {"op", EPOLL_CTL_MOD},
         {"fd", same_as("counter")},
         {"events", EPOLLOUT}}},
       look(1),
       {"epoll_ctl", {{"epfd", same_as("set")}, {"op", EPOLL_CTL_DEL}, {"fd", same_as("counter")}}},
       look(0),
       {"waitpid", {{"pid", same_as("child")}, {"options", 0}}},
       flags("signals", F_GETFL),
       flags("signals", F_GETFD),
       flags("timer", F_GETFL),
       flags("timer", F_GETFD),
       flags("counter", F_GETFL),
       flags("counter", F_GETFD),
       flags("disarmed", F_GETFL),
       flags("disarmed", F_GETFD),
       flags("set", F_GETFD),
       closed("set"),
       closed("disarmed"),
       closed("counter"),
       closed("timer"),
       closed("signals"),
       {"sigprocmask", {{"how", SIG_SETMASK}, {"set", signal_bit(SIGUSR2)}, {"old", -1}}},
       {"puts"}},
      values, index));

  // The child signals the process that forked it, raises the counter by
  // one and ends.
  EXPECT_TRUE(follows_script(run.calls_of("child"),
                             {{"fork"},
                              {"getppid", {{"result", run.pid}}},
                              {"kill", {{"pid", run.pid}, {"signal", SIGUSR1}}},
                              {"write", {{"fd", same_as("counter")}, {"count", 8}, {"value", 1}}},
                              {"_Exit", {{"status", 0}}}},
                             values));
}

}  // namespace
}  // namespace epoll_probe
