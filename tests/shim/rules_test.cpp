// The fault shim's and the harness's own rules: a test that passes on a
// fault that never happened, or on a record field that was never written,
// proves nothing.
#include <dlfcn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "harness.h"

namespace {

// The shim's own rules, tried here on the simplest probe, and on the
// signal-descriptor probe where a rule needs a read of another size. A rule
// the shim cannot carry out ends the probe with exit status 125 and no
// verdict, before main or at the call it does not fit, so that no test
// passes on a fault that never happened.
struct refused_rule {
  const char* name;
  const char* probe;
  const char* rule;
  // The parent's last call before the one that could not take the rule, or
  // "" for a refusal before main.
  std::string_view last_call;

  friend void PrintTo(const refused_rule& self, std::ostream* out) { *out << self.name; }
  friend void PrintTo(const refused_rule* self, std::ostream* out) { *out << self->name; }
};

class ShimRefusal : public ::testing::TestWithParam<const refused_rule*> {};

TEST_P(ShimRefusal, EndsTheProbeWithStatus125) {
  const run_options options{.faults = {GetParam()->rule}, .record = true};
  const auto run = run_probe(GetParam()->probe, options);
  ASSERT_FALSE(run.timed_out);
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exit_code, 125);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  const auto parent = run.calls_of("parent");
  if (GetParam()->last_call.empty()) {
    EXPECT_TRUE(run.calls.empty());
  } else {
    ASSERT_FALSE(parent.empty());
    EXPECT_EQ(parent.back().function, GetParam()->last_call);
  }
}

// clang-format off
const refused_rule refused_rules[] = {
    {"UnknownName", "probe_eventfd", "eventfd=fail:EWHATEVER", ""},
    {"NameInLowerCase", "probe_eventfd", "eventfd=fail:emfile", ""},
    {"NoSignal", "probe_eventfd", "_Exit=signal:0", ""},
    // Actions that mean nothing for their function.
    {"WordOnWrite", "probe_eventfd", "write=word:1", ""},
    {"CountOnClose", "probe_eventfd", "close=count:0", ""},
    {"FailOnExit", "probe_eventfd", "_Exit=fail:EIO", ""},
    {"FailOnOutput", "probe_eventfd", "puts=fail:EIO", ""},
    {"FailOnGetppid", "probe_eventfd", "getppid=fail:EPERM", ""},
    {"FailAfterOnSemOpen", "probe_eventfd", "sem_open=fail-after:EIO", ""},
    {"FailAfterOnMmap", "probe_eventfd", "mmap=fail-after:ENOMEM", ""},
    {"SiCodeOnWaitpid", "probe_eventfd", "waitpid=si_code:CLD_KILLED", ""},
    {"NeverReadyOnRead", "probe_eventfd", "read=never-ready", ""},
    {"SizeOnRead", "probe_eventfd", "read=size:0", ""},
    {"RejectOnRead", "probe_eventfd", "read=reject:EFD_NONBLOCK", ""},
    {"ExpireOnSemWait", "probe_eventfd", "sem_wait=expire", ""},
    {"RelativeOnTimerfdCreate", "probe_eventfd", "timerfd_create=relative", ""},
    {"ArgumentToNeverReady", "probe_eventfd", "poll=never-ready:1", ""},
    {"ReventsOnEpollWait", "probe_eventfd", "epoll_wait=revents:POLLERR", ""},
    {"NoEventsToReport", "probe_eventfd", "poll=revents", ""},
    {"NoFlagsToReject", "probe_eventfd", "eventfd=reject", ""},
    {"NoFlagsToIgnore", "probe_eventfd", "eventfd=ignore", ""},
    {"IgnoreOnRead", "probe_eventfd", "read=ignore:EFD_NONBLOCK", ""},
    {"WakeAtTimeoutOnRead", "probe_eventfd", "read=wake-at-timeout", ""},
    {"WakeAtTimeoutWithArgument", "probe_eventfd", "poll=wake-at-timeout:5", ""},
    {"WakeLateOnSemTimedwait", "probe_eventfd", "sem_timedwait=wake-late:100", ""},
    {"WakeLateWithoutLateness", "probe_eventfd", "poll=wake-late", ""},
    {"OtherClockOnTimerfdSettime", "probe_eventfd", "timerfd_settime=other-clock", ""},
    {"KeepArmedOnTimerfdCreate", "probe_eventfd", "timerfd_create=keep-armed", ""},
    {"KeepArmedWithArgument", "probe_eventfd", "timerfd_settime=keep-armed:1", ""},
    {"NoOpOnEpollWait", "probe_eventfd", "epoll_wait=no-op:EPOLL_CTL_MOD", ""},
    {"NoOperationToIgnore", "probe_eventfd", "epoll_ctl=no-op", ""},
    {"ReportedOnceOnRead", "probe_eventfd", "read[eventfd]=reported-once", ""},
    {"WakeAtTimeoutOnSemWait", "probe_eventfd", "sem_wait=wake-at-timeout", ""},
    {"WaitersOnSemPost", "probe_eventfd", "sem_post=waiters", ""},
    {"ArgumentToWaiters", "probe_eventfd", "sem_getvalue=waiters:1", ""},
    {"KilledAsExitedOnWaitid", "probe_eventfd", "waitid=killed-as-exited", ""},
    {"DropRightsOnRead", "probe_eventfd", "read=drop-rights", ""},
    {"ArgumentToTruncateRights", "probe_eventfd", "recvmsg=truncate-rights:1", ""},
    {"ControlForgedOnSendmsg", "probe_eventfd", "sendmsg=cmsg_len:20", ""},
    {"NoFieldToForge", "probe_eventfd", "recvmsg=cmsg_type", ""},
    {"IgnoreOnConnect", "probe_eventfd", "connect=ignore:SOCK_NONBLOCK", ""},
    {"RejectOnFcntl", "probe_eventfd", "fcntl=reject:F_SEAL_SHRINK", ""},
    {"SizeOnSocket", "probe_eventfd", "socket=size:0", ""},
    {"CountOnRecvmsg", "probe_eventfd", "recvmsg=count:1", ""},
    {"UntouchedOnPipe2", "probe_eventfd", "pipe2=untouched", ""},
    {"IgnoreOnCloseRange", "probe_eventfd", "close_range=ignore:O_CLOEXEC", ""},
    {"UntouchedWithArgument", "probe_eventfd", "SYS_close_range=untouched:1", ""},
    {"UnknownFlag", "probe_eventfd", "eventfd=reject:EFD_NONBLOCK|EFD_WHATEVER", ""},
    {"DanglingFlagJoin", "probe_eventfd", "eventfd=reject:EFD_NONBLOCK|", ""},
    // Kinds that name nothing the call could name.
    {"UnknownKind", "probe_eventfd", "read[pipe]=fail:EIO", ""},
    {"EmptyKind", "probe_eventfd", "read[]=fail:EIO", ""},
    {"UnclosedKind", "probe_eventfd", "read[eventfd=fail:EIO", ""},
    {"KindOnAMaker", "probe_eventfd", "eventfd[eventfd]=fail:EIO", ""},
    {"KindOnASocketMaker", "probe_eventfd", "accept4[socket]=fail:EMFILE", ""},
    {"SocketKindOnSemWait", "probe_eventfd", "sem_wait[socket]=fail:EIO", ""},
    {"KindOnACallOfNone", "probe_eventfd", "fork[pidfd]=fail:EAGAIN", ""},
    {"DescriptorKindOnSemWait", "probe_eventfd", "sem_wait[eventfd]=fail:EIO", ""},
    {"HandleKindOnRead", "probe_eventfd", "read[sem]=fail:EIO", ""},
    {"OtherKindOnWaitid", "probe_eventfd", "waitid[eventfd]=fail:EINVAL", ""},
    {"KindAfterSide", "probe_eventfd", "read@child[eventfd]=fail:EIO", ""},
    // Forgeries that fit a read of another size.
    {"RecordOnCounterRead", "probe_eventfd", "read=ssi_code:SI_QUEUE", "write"},
    {"CounterOnRecordRead", "probe_signalfd", "read=value:1", "fork"},
    {"NoResetOnRecordRead", "probe_signalfd", "read=no-reset", "fork"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Rules, ShimRefusal, ::testing::ValuesIn(rows_of_table(refused_rules)),
                         [](const auto& info) { return info.param->name; });

// A recorded field can be as long as a name a caller passes, and only a
// direct call gives one any length: a forked copy of this test loads the
// shim and calls it.
TEST(ShimRecord, CutsALineLongerThanItsBufferAndEndsIt) {
  const temp_dir scratch;
  const auto record = scratch.path / "calls";
  const std::string long_name = "/" + std::string(1000, 'x');
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("PROBE_SHIM_RECORD", record.c_str(), 1);
    setenv("PROBE_SHIM_FAULTS", "sem_unlink#1+=fail:ENOENT", 1);
    void* shim = dlopen(FAULT_SHIM, RTLD_NOW | RTLD_LOCAL);
    auto* shim_sem_unlink = shim == nullptr
                                ? nullptr
                                : reinterpret_cast<int (*)(const char*)>(dlsym(shim, "sem_unlink"));
    if (shim_sem_unlink == nullptr) {
      _exit(2);
    }
    shim_sem_unlink(long_name.c_str());
    shim_sem_unlink("/short");
    _exit(0);
  }
  int status = -1;
  for (int tries = 0; tries < 1000 && waitpid(child, &status, WNOHANG) == 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (status == -1) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the shim's caller did not end";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

  std::ifstream in(record);
  std::string cut;
  std::string next;
  ASSERT_TRUE(std::getline(in, cut));
  ASSERT_TRUE(std::getline(in, next));
  EXPECT_FALSE(std::getline(in, next)) << "more than two lines";
  EXPECT_TRUE(cut.starts_with("parent sem_unlink name=/xxx")) << cut.substr(0, 40);
  EXPECT_LT(cut.size(), 512U);
  const auto calls = read_record(record);
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[1].field("name"), "/short");
  EXPECT_EQ(calls[1].number("result"), -1);
  EXPECT_EQ(calls[1].number("errno"), ENOENT);
}

// The harness fails a test on a field it cannot read, rather than compare a
// stand-in value that may happen to match.
TEST(RecordedCallField, MissingOrUnreadableFailsTheTest) {
  const recorded_call call{
      "parent", "waitpid", {{"pid", "42"}, {"options", ""}, {"status", "0x10zz"}, {"fd", "-1"}}};
  EXPECT_EQ(call.number("pid"), 42);
  EXPECT_EQ(call.number("fd"), -1);
  EXPECT_THROW((void)call.number("result"), std::runtime_error);
  EXPECT_THROW((void)call.number("options"), std::runtime_error);
  EXPECT_THROW((void)call.number("status"), std::runtime_error);
  EXPECT_THROW((void)call.field("result"), std::runtime_error);
}

// A script of expected calls holds only where every call it names was
// made, in its order, with each field it names, and no more; the first
// call that differs is named by its index. A check that let a call or a
// field through would let a probe's wrong call through.
TEST(CallScript, HoldsOnlyForTheCallsItNamesAndSaysWhereNot) {
  const std::string record =
      "parent pipe read_fd=3 write_fd=4 result=0\n"
      "parent write fd=4 count=1 byte=0x47 result=1\n"
      "parent close fd=3 result=0\n"
      "parent puts\n";
  const auto calls = parse_record(record);
  const auto without_last = std::vector<recorded_call>(calls.begin(), calls.end() - 1);
  const expected_call made{"pipe",
                           {{"read_fd", named("read_end")}, {"write_fd", named("write_end")}}};
  const expected_call written{"write", {{"fd", same_as("write_end")}, {"count", 1}, {"byte", 'G'}}};
  const expected_call closed{"close", {{"fd", same_as("read_end")}}};
  const expected_call printed{"puts"};
  struct script_case {
    const char* name;
    const std::vector<recorded_call>& calls;
    std::vector<expected_call> script;
    script_end end;
    const char* differs;  // where the message says the calls differ, or none
  };
  const script_case cases[] = {
      {"Whole", calls, {made, written, closed, printed}, script_end::whole, nullptr},
      {"LastCallOther",
       calls,
       {made, written, closed, {"printf"}},
       script_end::whole,
       "parent call 3 differs in the function"},
      {"LastCallMissing",
       without_last,
       {made, written, closed, printed},
       script_end::whole,
       "parent call 3: expected puts(), recorded none"},
      {"OneCallMore",
       calls,
       {made, written, closed},
       script_end::whole,
       "parent call 3: expected none"},
      {"MoreMayFollow", calls, {made, written}, script_end::more_may_follow, nullptr},
      {"StoppedShort",
       without_last,
       {made, written, closed, printed},
       script_end::may_stop_short,
       nullptr},
      {"LongerThanShort",
       calls,
       {made, written},
       script_end::may_stop_short,
       "parent call 2: expected none"},
      {"OtherNamedValue",
       calls,
       {made, written, {"close", {{"fd", same_as("write_end")}}}},
       script_end::more_may_follow,
       "parent call 2 differs in fd"},
      {"OtherNumber",
       calls,
       {made, {"write", {{"fd", same_as("write_end")}, {"byte", 'R'}}}},
       script_end::more_may_follow,
       "parent call 1 differs in byte"},
      {"OtherText",
       calls,
       {{"pipe", {{"result", "00"}}}},
       script_end::more_may_follow,
       "parent call 0 differs in result"},
      {"FieldNotRecorded",
       calls,
       {made, {"write", {{"value", 0}}}},
       script_end::more_may_follow,
       "parent call 1 differs in value"},
      {"FieldRecordedAfterAll",
       calls,
       {made, {"write", {{"count", absent()}}}},
       script_end::more_may_follow,
       "parent call 1 differs in count"},
      {"OutOfRange",
       calls,
       {made, {"write", {{"result", in_range(2, 8)}}}},
       script_end::more_may_follow,
       "parent call 1 differs in result"},
      {"UnnamedValue",
       calls,
       {{"close", {{"fd", same_as("read_end")}}}},
       script_end::more_may_follow,
       "parent call 0 differs in the function"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    script_values values;
    const auto result = follows_script(one.calls, one.script, values, 0, one.end);
    EXPECT_EQ(static_cast<bool>(result), one.differs == nullptr) << result.message();
    if (one.differs != nullptr) {
      EXPECT_NE(std::string(result.message()).find(one.differs), std::string::npos)
          << result.message();
    }
  }
  // From an index on, with the values named before it.
  script_values values;
  ASSERT_TRUE(follows_script(calls, {made}, values, 0, script_end::more_may_follow));
  EXPECT_TRUE(follows_script(calls, {closed, printed}, values, 2));
  EXPECT_FALSE(follows_script(calls, {closed}, values, 1, script_end::more_may_follow));
  EXPECT_FALSE(follows_script(calls, {{"close", {{"fd", same_as("write_end")}}}}, values, 2));
}

TEST(PlatformTokens, ExpandToThisPlatformsNumbers) {
  EXPECT_EQ(with_platform_numbers("FAIL x: fork (errno={EAGAIN})"),
            "FAIL x: fork (errno=" + std::to_string(EAGAIN) + ")");
  EXPECT_EQ(with_platform_numbers("{SIGKILL} {SI_QUEUE}{EIO}"),
            std::to_string(SIGKILL) + " " + std::to_string(SI_QUEUE) + std::to_string(EIO));
  EXPECT_THROW((void)with_platform_numbers("FAIL x: read (errno={EWHATEVER})"),
               std::invalid_argument);
  EXPECT_THROW((void)with_platform_numbers("FAIL x: read (errno={errno})"), std::invalid_argument);
}

// A forked child that outlives its parent is seen, not killed unseen: here
// the child of probe_waitid dawdles in its _Exit after its parent has
// failed and gone.
TEST(Leftovers, AChildThatOutlivesItsParentIsReported) {
  const std::vector<std::string> faults = {"waitid=fail:ECHILD", "_Exit@child=delay:3000"};
  const auto watched = run_probe("probe_waitid", {.faults = faults});
  EXPECT_TRUE(ended_with_verdict(watched, "FAIL waitid: waitid (errno={ECHILD})"));
  EXPECT_TRUE(watched.left_running);
  EXPECT_FALSE(left_nothing_running(watched));

  const auto killed = run_probe("probe_waitid", {.faults = faults, .kill_leftovers = true});
  EXPECT_TRUE(ended_with_verdict(killed, "FAIL waitid: waitid (errno={ECHILD})"));
  EXPECT_FALSE(killed.left_running);
  EXPECT_LT(killed.elapsed, std::chrono::seconds(1));
}

}  // namespace
