// The fault shim's rules for library-based clients, tried on a small
// program that makes the calls such clients make (shim_exerciser.cpp): each
// case names a scenario, the rules, and what steps of the scenario must
// see. Every case also shows what the same rules leave alone, so that a
// rule that reaches too far fails as surely as one that reaches nothing.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
// This libc's header declares pidfd_open without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <set>

#include "harness.h"

namespace {

// The exerciser's threads make up to 800000 calls at once: seconds of work
// natively, several times that under an emulator that runs each in
// software and shares a loaded machine's cores with seven other tests, or
// in a kernel that stops the caller for each system call and gives all
// four threads one processor. Either bound stays below the test's own
// time limit.
std::chrono::seconds exerciser_time_limit() {
  const bool slow = !std::string_view(PROBE_LAUNCHER).empty() || implementation().slow_system_calls;
  return std::chrono::seconds(slow ? 45 : 10);
}

run_result run_exerciser(const std::vector<std::string>& arguments,
                         const std::vector<std::string>& faults,
                         const std::vector<std::string>& environment = {}) {
  auto command = launched_command(SHIM_EXERCISER, true);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run_program(command,
                     {.faults = faults, .record = true, .time_limit = exerciser_time_limit()},
                     environment);
}

// Its texts are pointers, as a fault_case's are.
struct client_case {
  const char* name;
  const char* scenario;
  std::initializer_list<const char*> faults;
  // "STEP KEY=VALUE" each, the value with platform tokens ("{EINVAL}").
  std::initializer_list<const char*> expected;
  // Whether every rule must apply; a rule for what the scenario never does
  // must not.
  bool applies = true;

  friend void PrintTo(const client_case& self, std::ostream* out) { *out << self.name; }
  friend void PrintTo(const client_case* self, std::ostream* out) { *out << self->name; }
};

class ShimClient : public ::testing::TestWithParam<const client_case*> {};

// Whether this system makes a non-blocking process descriptor, "1" or
// "0": Linux does; QEMU's user mode hands PIDFD_NONBLOCK to the host's
// kernel as it is, which refuses it where the target's O_NONBLOCK is
// another bit (sparc64, hppa, alpha). The shim must pass either answer
// through untouched, so a case's {made_nonblocking_pidfd} is this one.
std::string made_nonblocking_pidfd() {
  const int pidfd = pidfd_open(getpid(), PIDFD_NONBLOCK);
  if (pidfd < 0) {
    return "0";
  }
  close(pidfd);
  return "1";
}

// Whether this system makes an accepted socket non-blocking when accept4
// is given SOCK_NONBLOCK, "1" or "0": Linux does; QEMU 7.2's user mode
// converts accept4's flags as file flags, and drops SOCK_NONBLOCK where it
// is no file flag (hppa, alpha). A case's {made_nonblocking_accepted} is
// this one.
std::string made_nonblocking_accepted() {
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "accept-flags." + std::to_string(getpid());
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  socklen_t length = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address),
       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(connection, reinterpret_cast<sockaddr*>(&address), length);
  const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  const bool nonblocking = accepted >= 0 && (fcntl(accepted, F_GETFL) & O_NONBLOCK) != 0;
  for (const int fd : {accepted, connection, listener}) {
    close(fd);
  }
  return nonblocking ? "1" : "0";
}

// The steps that make process descriptors or reap through them.
bool needs_process_descriptors(const client_case& tried) {
  return std::string_view(tried.scenario) == "children" ||
         std::ranges::any_of(tried.expected, [](std::string_view expectation) {
           return expectation.find("pidfd_open") != std::string_view::npos;
         });
}

TEST_P(ShimClient, StepsSeeWhatTheRulesSay) {
  const auto& tried = *GetParam();
  if (needs_process_descriptors(tried) && lacks_call("pidfd_open")) {
    GTEST_SKIP() << implementation().name << " has no pidfd_open";
  }
  const auto rules = rules_of(tried.faults);
  const auto run = run_exerciser({tried.scenario}, rules);
  ASSERT_FALSE(run.timed_out);
  ASSERT_TRUE(run.exited && run.exit_code == 0) << "exit status " << run.exit_code;
  EXPECT_EQ(run.err, "");
  if (tried.applies) {
    EXPECT_TRUE(applied_every_fault(run, rules));
  } else {
    for (const auto& call : run.calls) {
      EXPECT_FALSE(call.faulted()) << call.function;
    }
  }
  const auto steps = parse_record(run.out);
  for (const std::string expectation : tried.expected) {
    const auto blank = expectation.find(' ');
    const auto equals = expectation.find('=');
    const std::string step = expectation.substr(0, blank);
    const std::string key = expectation.substr(blank + 1, equals - blank - 1);
    const std::string written = expectation.substr(equals + 1);
    const std::string value = written == "{made_nonblocking_pidfd}" ? made_nonblocking_pidfd()
                              : written == "{made_nonblocking_accepted}"
                                  ? made_nonblocking_accepted()
                                  : with_platform_numbers(written);
    const auto found = std::ranges::find_if(
        steps, [&](const recorded_call& line) { return line.function == step; });
    ASSERT_NE(found, steps.end()) << "no step " << step << " in\n" << run.out;
    EXPECT_EQ(found->field(key), value) << expectation << "\n" << run.out;
  }
}

// clang-format off
const client_case client_cases[] = {
    {"Descriptors", "descriptors", {},
     {"pipe_read result=1", "eventfd_read value=5", "counter_read value=3", "wide_read result=8",
      "wide_read value=4", "wide_again result=-1", "wide_again errno={EAGAIN}",
      "close_eventfd result=0", "reused_read result=1", "reused_read reused=1"}},
    // The counter's read is the second read and the first of a counter.
    {"ReadOfCounterOnly", "descriptors", {"read[eventfd]=fail:EIO"},
     {"pipe_read result=1", "counter_read result=-1", "counter_read errno={EIO}"}},
    {"ReadOfAnyKind", "descriptors", {"read=fail:EIO"},
     {"pipe_read errno={EIO}", "counter_read result=8"}},
    // A closed counter's number, made again by pipe, is no counter.
    {"KindForgottenAtClose", "descriptors", {"read[eventfd]#1+=fail:EIO"},
     {"counter_read errno={EIO}", "reused_read reused=1", "reused_read result=1"}},
    {"CloseOfCounterOnly", "descriptors", {"close[eventfd]=fail:EBADF"},
     {"close_pipe result=0", "close_eventfd result=-1", "close_eventfd errno={EBADF}",
      "reused_read reused=0"}},
    {"EventfdReadForged", "descriptors", {"eventfd_read=value:9"},
     {"eventfd_read result=0", "eventfd_read value=9", "counter_read value=8"}},
    {"EventfdReadNoReset", "descriptors", {"eventfd_read[eventfd]=no-reset"},
     {"eventfd_read value=5", "counter_read value=8"}},
    // A read wider than the counter is forged as the counter fills it.
    {"WideReadForged", "descriptors", {"read[eventfd]#2+=value:9"},
     {"counter_read value=3", "wide_read result=8", "wide_read value=9", "wide_again value=9"}},
    {"WideReadNoReset", "descriptors", {"read[eventfd]#2=no-reset"},
     {"wide_read result=8", "wide_read value=4", "wide_again result=8", "wide_again value=4"}},
    {"EventfdWriteFails", "descriptors", {"eventfd_write=fail:ENOSPC"},
     {"eventfd_write errno={ENOSPC}", "eventfd_read errno={EAGAIN}", "counter_read value=3"}},

    {"Waits", "waits", {},
     {"epoll_ctl_counter result=0", "epoll_ctl_pipe result=0",
      "poll_both result=2", "poll_alone result=1", "poll_idle result=0", "poll_idle wait=full",
      "ppoll_both result=2", "ppoll_alone result=1", "ppoll_idle result=0", "ppoll_idle wait=full",
      "epoll_both result=2", "epoll_alone result=1", "epoll_idle result=0", "epoll_idle wait=full"}},
    {"PollNeverReportsCounter", "waits", {"poll[eventfd]#1+=never-ready"},
     {"poll_both result=1", "poll_both eventfd=idle", "poll_both pipe=ready", "poll_both wait=none",
      "poll_both fd=1", "poll_alone result=0", "poll_alone wait=full",
      "ppoll_alone result=1", "epoll_alone result=1"}},
    {"PpollNeverReportsCounter", "waits", {"ppoll[eventfd]#1+=never-ready"},
     {"ppoll_both result=1", "ppoll_both eventfd=idle", "ppoll_both pipe=ready",
      "ppoll_alone result=0", "ppoll_alone wait=full", "poll_alone result=1", "epoll_alone result=1"}},
    {"EpollNeverReportsCounter", "waits", {"epoll_wait[eventfd]#1+=never-ready"},
     {"epoll_both result=1", "epoll_both eventfd=idle", "epoll_both pipe=ready",
      "epoll_both wait=none", "epoll_alone result=0", "epoll_alone wait=full",
      "poll_alone result=1", "ppoll_alone result=1"}},
    {"NeverReadyWithoutKind", "waits", {"poll#1+=never-ready", "epoll_wait#1+=never-ready"},
     {"poll_both result=0", "poll_both pipe=idle", "poll_both wait=full",
      "epoll_both result=0", "epoll_both wait=full", "ppoll_both result=2"}},
    {"NeverReadyOfAbsentKind", "waits",
     {"poll[signalfd]#1+=never-ready", "epoll_wait[timerfd]#1+=never-ready"},
     {"poll_alone result=1", "epoll_alone result=1"}, false},
    {"PollExpires", "waits", {"poll#1+=expire"},
     {"poll_idle result=0", "poll_idle wait=none", "poll_both result=2", "ppoll_idle wait=full"}},
    {"PpollExpires", "waits", {"ppoll#1+=expire"},
     {"ppoll_idle result=0", "ppoll_idle wait=none", "poll_idle wait=full"}},
    {"EpollExpires", "waits", {"epoll_wait#1+=expire"},
     {"epoll_idle result=0", "epoll_idle wait=none", "poll_idle wait=full"}},
    // What poll and ppoll found ready is reported with the rule's events,
    // and the count stays the kernel's.
    {"PollReportsOtherEvents", "waits", {"poll#2=revents:POLLERR", "ppoll#1=revents:POLLERR"},
     {"poll_both result=2", "poll_both eventfd=idle", "poll_both pipe=idle",
      "ppoll_both result=2", "ppoll_both eventfd=idle", "ppoll_both pipe=idle",
      "poll_alone eventfd=ready", "ppoll_alone eventfd=ready"}},
    {"EpollCtlOfCounterFails", "waits", {"epoll_ctl[eventfd]=fail:ENOMEM"},
     {"epoll_ctl_counter errno={ENOMEM}", "epoll_ctl_pipe result=0", "epoll_both result=1"}},

    {"Levels", "levels", {},
     {"epoll_add result=0", "poll_first result=1", "poll_again result=1", "epoll_first in=1",
      "epoll_again in=1", "poll_raised result=1", "epoll_raised in=1", "epoll_mod result=0",
      "epoll_modified in=0", "epoll_modified out=1", "epoll_del result=0",
      "epoll_deleted result=0", "copy_add result=0", "copy_first in=1", "copy_again in=1",
      "copy_raised in=1"}},
    // A level left as it was is reported once; a read and a raise, or a
    // changed watch, make it reportable again. A copy fcntl made is of its
    // original's kind, and a read through the original makes it
    // reportable again.
    {"LevelReportedOnce", "levels",
     {"poll[eventfd]#1+=reported-once", "epoll_wait[eventfd]#1+=reported-once"},
     {"poll_first result=1", "poll_again result=0", "epoll_first in=1", "epoll_again result=0",
      "poll_raised result=1", "epoll_raised in=1", "epoll_modified out=1",
      "copy_first in=1", "copy_again result=0", "copy_raised in=1"}},
    {"EpollModChangesNothing", "levels", {"epoll_ctl#1+=no-op:EPOLL_CTL_MOD"},
     {"epoll_mod result=0", "epoll_modified in=1", "epoll_modified out=0",
      "epoll_del result=0", "epoll_deleted result=0"}},
    {"EpollDelChangesNothing", "levels", {"epoll_ctl[eventfd]#1+=no-op:EPOLL_CTL_DEL"},
     {"epoll_add result=0", "epoll_modified out=1", "epoll_del result=0",
      "epoll_deleted result=1", "epoll_deleted out=1"}},

    // A wait that nothing but its timeout wakes ends at that timeout, or
    // never where it has none: there the test's timer signal ends it.
    {"Wakes", "wakes", {},
     {"poll_timed woken=soon", "ppoll_timed woken=soon", "epoll_timed woken=soon",
      "poll_untimed woken=soon", "ppoll_untimed woken=soon", "epoll_untimed result=1",
      "epoll_untimed woken=soon"}},
    {"PollWakesAtTimeout", "wakes", {"poll#1+=wake-at-timeout"},
     {"poll_timed result=1", "poll_timed woken=timeout", "poll_untimed result=-1",
      "poll_untimed errno={EINTR}", "poll_untimed woken=never", "ppoll_timed woken=soon",
      "ppoll_untimed woken=soon", "epoll_untimed woken=soon"}},
    // Some targets' C libraries make a timed poll through their ppoll, which
    // the rule then reaches too.
    {"PpollWakesAtTimeout", "wakes", {"ppoll#1+=wake-at-timeout"},
     {"ppoll_timed result=1", "ppoll_timed woken=timeout", "ppoll_untimed errno={EINTR}",
      "ppoll_untimed woken=never", "epoll_timed woken=soon"}},
    {"EpollWakesAtTimeout", "wakes", {"epoll_wait[eventfd]#1+=wake-at-timeout"},
     {"epoll_timed result=1", "epoll_timed woken=timeout", "epoll_untimed errno={EINTR}",
      "epoll_untimed woken=never", "poll_untimed woken=soon", "ppoll_timed woken=soon"}},

    // Woken late, but never past the timeout; the untimed wait, late by
    // more than the test's timer, is ended by its signal.
    {"PollWakesLate", "wakes", {"poll#1+=wake-late:2000"},
     {"poll_timed result=1", "poll_timed woken=timeout", "poll_untimed result=1",
      "poll_untimed woken=never", "epoll_timed woken=soon"}},
    {"EpollWakesLate", "wakes", {"epoll_wait[eventfd]#1+=wake-late:2000"},
     {"epoll_timed result=1", "epoll_timed woken=timeout", "epoll_untimed result=1",
      "epoll_untimed woken=never", "poll_timed woken=soon", "ppoll_untimed woken=soon"}},
    // Late even where everything was ready before the wait.
    {"ReadyAtOnceWakesLate", "waits", {"poll#1+=wake-late:1000", "epoll_wait#1+=wake-late:1000"},
     {"poll_both result=2", "poll_both wait=full", "epoll_both result=2", "epoll_both wait=full"}},
    {"Sockets", "sockets", {},
     {"listener nonblock=1", "listener cloexec=1", "bind result=0", "listen result=0",
      "named result=0", "connect result=0", "accepted nonblock={made_nonblocking_accepted}", "accepted cloexec=1",
      "memfd cloexec=1", "seal result=0", "seals value={F_SEAL_SHRINK}", "sent result=1",
      "received result=1", "received rights=1", "received ctrunc=0", "received cloexec=1",
      "received type={SCM_RIGHTS}", "after reused=0"}},
    // Each flag taken out where it was given, and the other calls'
    // flags left alone.
    {"SocketFlagsIgnored", "sockets", {"socket#1+=ignore:SOCK_NONBLOCK|SOCK_CLOEXEC"},
     {"listener nonblock=0", "listener cloexec=0", "accepted nonblock={made_nonblocking_accepted}", "accepted cloexec=1",
      "received cloexec=1"}},
    {"AcceptFlagIgnored", "sockets", {"accept4=ignore:SOCK_CLOEXEC"},
     {"accepted cloexec=0", "accepted nonblock={made_nonblocking_accepted}", "listener cloexec=1"}},
    {"ReceiveFlagIgnored", "sockets", {"recvmsg=ignore:MSG_CMSG_CLOEXEC"},
     {"received result=1", "received rights=1", "received cloexec=0", "accepted cloexec=1"}},
    {"MemfdFlagIgnored", "sockets", {"memfd_create=ignore:MFD_CLOEXEC"},
     {"memfd made=1", "memfd cloexec=0", "seal result=0", "received cloexec=1"}},
    // Without MFD_ALLOW_SEALING a memory file refuses every seal.
    {"MemfdUnsealable", "sockets", {"memfd_create=ignore:MFD_ALLOW_SEALING"},
     {"memfd cloexec=1", "seal result=-1", "seal errno={EPERM}", "seals value={F_SEAL_SEAL}"}},
    {"SealIgnored", "sockets", {"fcntl[memfd]#1+=ignore:F_SEAL_SHRINK"},
     {"seal result=0", "seals value=0", "memfd cloexec=1", "listener cloexec=1"}},
    {"SealKindOnly", "sockets", {"fcntl[socket]#1+=ignore:F_SEAL_SHRINK"},
     {"seals value={F_SEAL_SHRINK}"}, false},
    {"FlagsRejected", "sockets",
     {"socket#2=reject:SOCK_CLOEXEC", "accept4=reject:SOCK_NONBLOCK", "memfd_create=reject:MFD_CLOEXEC",
      "recvmsg=reject:MSG_CMSG_CLOEXEC"},
     {"listener made=1", "connect result=-1", "accepted made=0", "accepted errno={EINVAL}",
      "memfd made=0", "memfd errno={EINVAL}", "received result=-1", "received errno={EINVAL}"}},
    // The descriptor passed and lost on its way, and closed there.
    {"RightsDropped", "sockets", {"recvmsg=drop-rights"},
     {"received result=1", "received rights=0", "received ctrunc=0", "after reused=1"}},
    {"RightsTruncated", "sockets", {"recvmsg=truncate-rights"},
     {"received result=1", "received rights=0", "received ctrunc=1", "after reused=1"}},
    {"ControlForged", "sockets", {"recvmsg=cmsg_type:SCM_CREDENTIALS"},
     {"received rights=1", "received type={SCM_CREDENTIALS}"}},
    {"AddressShortened", "sockets", {"getsockname=size:2"},
     {"named result=0", "named length=2", "connect result=-1", "connect errno={EINVAL}"}},
    // A send that moves nothing leaves nothing to receive.
    {"SendMovesNothing", "sockets", {"sendmsg=count:1"},
     {"sent result=1", "received result=-1", "received errno={EAGAIN}"}},
    {"SocketCallsFail", "sockets", {"listen=fail:EOPNOTSUPP", "connect=fail:ECONNREFUSED"},
     {"listen result=-1", "listen errno={EOPNOTSUPP}", "connect errno={ECONNREFUSED}",
      "accepted made=0"}},

    {"Timer", "timer", {},
     {"arm_absolute result=0", "fired_absolute result=1", "fired_absolute early=0",
      "fired_relative result=1", "disarm result=0", "fired_disarmed result=0"}},
    // The monotonic deadline, read on the realtime clock, has long passed.
    {"TimerOnTheOtherClock", "timer", {"timerfd_create=other-clock"},
     {"arm_absolute result=0", "fired_absolute result=1", "fired_absolute early=1",
      "fired_relative result=1"}},
    // Only an armed timer is kept as it was.
    {"TimerKeptArmed", "timer", {"timerfd_settime#1+=keep-armed"},
     {"fired_absolute result=1", "fired_relative result=1", "disarm result=0",
      "fired_disarmed result=1"}},
    {"AbsoluteTimeTakenRelative", "timer", {"timerfd_settime#1+=relative"},
     {"arm_absolute result=0", "fired_absolute result=0", "fired_relative result=1"}},
    {"AbsoluteTimeRejected", "timer", {"timerfd_settime[timerfd]#1+=reject:TFD_TIMER_ABSTIME"},
     {"arm_absolute errno={EINVAL}", "arm_relative result=0", "fired_relative result=1"}},

    {"Create", "create", {},
     {"signalfd made=1", "signalfd nonblock=1", "signalfd cloexec=1", "signalfd_plain cloexec=0",
      "timerfd made=1", "timerfd nonblock=1", "timerfd cloexec=1", "eventfd made=1",
      "eventfd nonblock=1", "eventfd cloexec=1", "eventfd_plain nonblock=0", "epoll cloexec=1",
      "pidfd_open made={made_nonblocking_pidfd}", "pidfd_open_plain made=1",
      "sys_pidfd_open made={made_nonblocking_pidfd}", "sys_pidfd_open_plain made=1",
      "sys_getpid result=0"}},
    {"SignalfdFlagsRejected", "create", {"signalfd#1+=reject:SFD_NONBLOCK"},
     {"signalfd made=0", "signalfd errno={EINVAL}", "signalfd_plain made=1"}},
    {"TimerfdFlagsRejected", "create", {"timerfd_create#1+=reject:TFD_CLOEXEC|TFD_NONBLOCK"},
     {"timerfd made=0", "timerfd errno={EINVAL}", "timerfd_plain made=1"}},
    {"EventfdFlagsRejected", "create", {"eventfd#1+=reject:EFD_SEMAPHORE|EFD_CLOEXEC"},
     {"eventfd made=0", "eventfd errno={EINVAL}", "eventfd_plain made=1"}},
    // Made as if without the flags, which a program sees in fcntl.
    {"FlagsIgnored", "create",
     {"signalfd#1+=ignore:SFD_CLOEXEC", "timerfd_create#1+=ignore:TFD_NONBLOCK|TFD_CLOEXEC",
      "eventfd#1+=ignore:EFD_NONBLOCK", "epoll_create1=ignore:EPOLL_CLOEXEC",
      "SYS_pidfd_open#1+=ignore:PIDFD_NONBLOCK"},
     {"signalfd made=1", "signalfd nonblock=1", "signalfd cloexec=0", "timerfd made=1",
      "timerfd nonblock=0", "timerfd cloexec=0", "eventfd nonblock=0", "eventfd cloexec=1",
      "epoll made=1", "epoll cloexec=0", "sys_pidfd_open made=1", "sys_pidfd_open nonblock=0"}},
    {"FlagNotGiven", "create", {"eventfd#1+=reject:EFD_SEMAPHORE"}, {"eventfd made=1"}, false},
    {"PidfdFlagsRejected", "create", {"pidfd_open#1+=reject:PIDFD_NONBLOCK"},
     {"pidfd_open made=0", "pidfd_open errno={EINVAL}", "pidfd_open_plain made=1",
      "sys_pidfd_open made={made_nonblocking_pidfd}"}},
    {"SysPidfdFlagsRejected", "create", {"SYS_pidfd_open#1+=reject:PIDFD_NONBLOCK"},
     {"sys_pidfd_open made=0", "sys_pidfd_open errno={EINVAL}", "sys_pidfd_open_plain made=1",
      "pidfd_open made={made_nonblocking_pidfd}"}},
    {"PidfdOpenMissing", "create", {"pidfd_open#1+=fail:ENOSYS", "SYS_pidfd_open#1+=fail:ENOSYS"},
     {"pidfd_open errno={ENOSYS}", "pidfd_open_plain made=0", "sys_pidfd_open errno={ENOSYS}",
      "sys_pidfd_open_plain made=0", "sys_getpid result=0"}},

    {"Children", "children", {},
     {"waitid result=0", "waitid status=7", "sys_waitid result=0", "sys_waitid status=9",
      "waitpid_exited code=7", "waitpid_killed exited=0", "waitpid_killed signal={SIGKILL}"}},
    // Only the killed child's status changes.
    {"KilledReportedExited", "children", {"waitpid#1+=killed-as-exited"},
     {"waitpid_exited code=7", "waitpid_killed result=0", "waitpid_killed exited=1",
      "waitpid_killed code={SIGKILL}", "waitpid_killed signal=-1"}},
    {"PidfdWaitUnsupported", "children", {"waitid[pidfd]#1+=fail:EINVAL"},
     {"waitid errno={EINVAL}", "waitid_fallback result=0", "waitid_fallback status=7",
      "sys_waitid result=0"}},
    {"SysPidfdWaitUnsupported", "children", {"SYS_waitid[pidfd]#1+=fail:EINVAL"},
     {"sys_waitid errno={EINVAL}", "sys_waitid_fallback result=0", "sys_waitid_fallback status=9",
      "waitid result=0"}},
    {"SysWaitidForged", "children", {"SYS_waitid=si_status:3"},
     {"sys_waitid status=3", "waitid status=7"}},
    // A pidfd made by either call is a pidfd to close.
    {"PidfdsClosed", "children", {"close[pidfd]#1+=fail:EBADF"}, {"sys_waitid result=0"}},

    {"Semaphores", "semaphores", {},
     {"sem_open made=1", "trywait errno={EAGAIN}", "timedwait errno={ETIMEDOUT}",
      "timedwait wait=full", "timedwait_posted result=0", "timedwait_woken result=0",
      "timedwait_woken wait=none", "value_waited value=0", "timedwait_waiter wait=full",
      "timedwait_unnamed wait=full"}},
    // A count of 0 read with one thread waiting on it.
    {"ValueCountsWaiters", "semaphores", {"sem_getvalue[sem]#1+=waiters"},
     {"value_waited result=0", "value_waited value=-1", "timedwait_waiter errno={ETIMEDOUT}"}},
    // A count that is there is taken at once; a post while the wait blocks
    // is found only at its deadline.
    {"TimedWaitWakesAtDeadline", "semaphores", {"sem_timedwait[sem]#1+=wake-at-timeout"},
     {"timedwait errno={ETIMEDOUT}", "timedwait wait=full", "timedwait_posted result=0",
      "timedwait_posted wait=none", "timedwait_woken result=0", "timedwait_woken wait=full",
      "timedwait_unnamed errno={ETIMEDOUT}"}},
    {"TimedWaitExpires", "semaphores", {"sem_timedwait[sem]#1+=expire"},
     {"timedwait errno={ETIMEDOUT}", "timedwait wait=none", "timedwait_posted result=0",
      "timedwait_unnamed errno={ETIMEDOUT}", "timedwait_unnamed wait=full"}},
    {"TryWaitOfNamedOnly", "semaphores", {"sem_trywait[sem]#1+=fail:EINTR"},
     {"trywait errno={EINTR}", "trywait_unnamed errno={EAGAIN}", "trywait_reused reused=1",
      "trywait_reused errno={EAGAIN}"}},
    {"TimedWaitIsNoSemWait", "semaphores", {"sem_wait#1+=fail:EIO"},
     {"timedwait errno={ETIMEDOUT}", "timedwait wait=full", "timedwait_posted result=0"}, false},
    {"TimedWaitFails", "semaphores", {"sem_timedwait#2=fail:EINTR"},
     {"timedwait errno={ETIMEDOUT}", "timedwait_posted errno={EINTR}",
      "timedwait_posted wait=none"}},

    {"SharedMemory", "shared_memory", {},
     {"shm_open made=1", "ftruncate result=0", "fstat_shm size=4096", "fstat64_shm size=4096",
      "fstat_other size=4096", "mmap64 result=0"}},
    {"ShmReportsSizeZero", "shared_memory", {"fstat[shm]#1+=size:0"},
     {"fstat_shm result=0", "fstat_shm size=0", "fstat64_shm size=0", "fstat_other size=4096"}},
    {"FstatFails", "shared_memory", {"fstat=fail:EIO"},
     {"fstat_shm errno={EIO}", "fstat64_shm result=0"}},
    // The large-file names are the same calls.
    {"Ftruncate64Counted", "shared_memory", {"ftruncate#2=fail:EIO"},
     {"ftruncate result=0", "fstat_other size=0"}},
    {"Mmap64OfShm", "shared_memory", {"mmap[shm]=fail:ENOMEM"}, {"mmap64 errno={ENOMEM}"}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Rules, ShimClient, ::testing::ValuesIn(rows_of_table(client_cases)),
                         [](const auto& info) { return info.param->name; });

// A wait with no timeout, or one of zero, has nothing to expire: the rule
// does not apply to it.
TEST(ShimExpire, AppliesOnlyToWaitsWithATimeout) {
  const auto run = run_exerciser({"waits"}, {"poll#1+=expire"});
  ASSERT_TRUE(run.exited && run.exit_code == 0) << "exit status " << run.exit_code;
  int polls = 0;
  for (const auto& call : run.calls) {
    if (call.function == "poll") {
      ++polls;
      EXPECT_EQ(call.faulted(), call.number("timeout") > 0) << "timeout " << call.field("timeout");
    }
  }
  EXPECT_EQ(polls, 4);
}

// syscall() is the shim's only for SYS_waitid and SYS_pidfd_open; any
// other number passes through, unrecorded.
TEST(ShimSyscall, RecordsOnlyItsTwoNumbers) {
  const auto run = run_exerciser({"create"}, {});
  ASSERT_TRUE(run.exited && run.exit_code == 0) << "exit status " << run.exit_code;
  int pidfd_opens = 0;
  for (const auto& call : run.calls) {
    EXPECT_NE(call.function, "SYS_waitid");
    pidfd_opens += call.function == "SYS_pidfd_open" ? 1 : 0;
  }
  EXPECT_EQ(pidfd_opens, 2);
}

// Two threads write an event counter at once. Calls are counted once each,
// a rule applies to exactly the calls it names, whatever thread makes them,
// and every record line is whole.
TEST(ShimThreads, CountAndRecordEachCallOnce) {
  constexpr int each = 20000;
  constexpr int first_lost = 15000;
  const auto run = run_exerciser({"threads", std::to_string(each)},
                                 {"write[eventfd]#" + std::to_string(first_lost) + "+=count:8"});
  ASSERT_FALSE(run.timed_out);
  ASSERT_TRUE(run.exited && run.exit_code == 0) << "exit status " << run.exit_code;
  const auto steps = parse_record(run.out);
  ASSERT_EQ(steps.size(), 1U) << run.out;
  EXPECT_EQ(steps[0].number("value"), first_lost - 1);

  const std::set<std::string> write_fields = {"fd",     "count",        "byte", "value",
                                              "result", "errno_before", "errno"};
  int writes = 0;
  int lost = 0;
  for (const auto& call : run.calls) {
    ASSERT_EQ(call.side, "parent");
    if (call.function != "write") {
      continue;
    }
    ++writes;
    std::set<std::string> keys;
    for (const auto& [key, value] : call.fields) {
      keys.insert(key);
    }
    if (call.faulted()) {
      ++lost;
      EXPECT_EQ(call.field("fault"), "0");
      keys.erase("fault");
    }
    ASSERT_EQ(keys, write_fields);
    ASSERT_EQ(call.number("count"), 8);
    ASSERT_EQ(call.number("value"), 1);
    ASSERT_EQ(call.number("result"), 8);
  }
  EXPECT_EQ(writes, 2 * each);
  EXPECT_EQ(lost, 2 * each - first_lost + 1);
}

// Calls made at once by four threads with nothing else to do, a record
// file that costs nothing in the way: a count that is not atomic loses
// some, and a rule for the calls from the N-th on then applies to fewer.
// One call names no descriptor, the other an event counter, counted by
// kind. Under QEMU each call takes microseconds and an atomic step may stop the
// other threads (qemu-sparc64 took 54 s for all 800000 calls), and where
// each system call traps into another process it takes tens of
// microseconds: there a fifth of them still meet each other thousands of
// times.
TEST(ShimThreads, CountCallsMadeAtOnce) {
  constexpr int thread_count = 4;
  constexpr bool under_qemu = std::string_view(PROBE_PRELOAD_OPTION) == "-E";
  const int each = under_qemu || implementation().slow_system_calls ? 20000 : 100000;
  const int first_failed = each;
  const auto run = run_exerciser({"contend", std::to_string(thread_count), std::to_string(each)},
                                 {"sigemptyset#" + std::to_string(first_failed) + "+=fail:EINVAL",
                                  "fstat[eventfd]#" + std::to_string(first_failed) + "+=fail:EIO"},
                                 {"PROBE_SHIM_RECORD=/dev/null"});
  ASSERT_FALSE(run.timed_out);
  ASSERT_TRUE(run.exited && run.exit_code == 0) << "exit status " << run.exit_code;
  const auto steps = parse_record(run.out);
  ASSERT_EQ(steps.size(), 1U) << run.out;
  EXPECT_EQ(steps[0].number("sigemptyset"), thread_count * each - first_failed + 1);
  EXPECT_EQ(steps[0].number("fstat"), thread_count * each - first_failed + 1);
}

}  // namespace
