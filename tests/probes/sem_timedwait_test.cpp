// probe_sem_timedwait against a system made wrong one call at a time by the
// shim, against another process that uses its semaphore while it runs, and
// the bounds of its waits.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <thread>

#include "harness.h"

namespace {

const char* const timedwait_sem_name = "/vx_test_sem_timedwait";

class SemTimedwaitFaults : public ::testing::Test {
 protected:
  void SetUp() override { remove_semaphore(timedwait_sem_name); }
  void TearDown() override { remove_semaphore(timedwait_sem_name); }
};

class SemTimedwaitFailure : public SemTimedwaitFaults,
                            public ::testing::WithParamInterface<const fault_case*> {};

TEST_P(SemTimedwaitFailure, StopsAtTheFailedStepWithItsLine) {
  check_fault_case("probe_sem_timedwait", *GetParam());
  EXPECT_EQ(std::filesystem::exists(semaphore_file(timedwait_sem_name)), GetParam()->leaves_object);
}

// clang-format off
const fault_case sem_timedwait_failure_cases[] = {
    // A failed call: its step label and the error number the call left.
    // Only the steps before the name is removed leave the semaphore behind.
    {"PreClean", {"sem_unlink=fail:EACCES"}, "FAIL sem_timedwait: sem_unlink pre-clean (errno={EACCES})", "sem_unlink", 1, false},
    {"Create", {"sem_open=fail:EMFILE"}, "FAIL sem_timedwait: sem_open create (errno={EMFILE})", "sem_open", 1, false},
    {"Exclusive", {"sem_open#2=fail:ENOSPC"}, "FAIL sem_timedwait: sem_open exclusive (errno={ENOSPC})", "sem_open", 2},
    {"Unlink", {"sem_unlink#2=fail:EPERM"}, "FAIL sem_timedwait: sem_unlink (errno={EPERM})", "sem_unlink", 2},
    {"Trywait", {"sem_trywait[sem]=fail:ENOSYS"}, "FAIL sem_timedwait: sem_trywait (errno={ENOSYS})", "sem_trywait", 1, false},
    {"Backstop", {"sigaction=fail:EINVAL"}, "FAIL sem_timedwait: sigaction backstop (errno={EINVAL})", "sigaction", 1, false},
    {"BackstopSet", {"sigemptyset=fail:EINVAL"}, "FAIL sem_timedwait: sigset setup (errno={EINVAL})", "sigemptyset", 1, false},
    {"BackstopSignal", {"sigaddset=fail:EFAULT"}, "FAIL sem_timedwait: sigset setup (errno={EFAULT})", "sigaddset", 1, false},
    {"BackstopUnblock", {"sigprocmask=fail:EPERM"}, "FAIL sem_timedwait: sigprocmask unblock (errno={EPERM})", "sigprocmask", 1, false},
    {"ClockAlign", {"clock_gettime=fail:EINVAL"}, "FAIL sem_timedwait: clock_gettime align (errno={EINVAL})", "clock_gettime", 1, false},
    {"SleepAlign", {"nanosleep=fail:EINTR"}, "FAIL sem_timedwait: nanosleep align (errno={EINTR})", "nanosleep", 1, false},
    {"ClockStart", {"clock_gettime#2=fail:EINVAL"}, "FAIL sem_timedwait: clock_gettime start (errno={EINVAL})", "clock_gettime", 2, false},
    {"ExpiringWait", {"sem_timedwait=fail:EINTR"}, "FAIL sem_timedwait: sem_timedwait expiring (errno={EINTR})", "sem_timedwait", 1, false},
    // Only ETIMEDOUT is a timeout: a wait made as a try is a failed one.
    {"ExpiringWaitAsTry", {"sem_timedwait=fail:EAGAIN"}, "FAIL sem_timedwait: sem_timedwait expiring (errno={EAGAIN})", "sem_timedwait", 1, false},
    {"ClockEnd", {"clock_gettime#3=fail:EFAULT"}, "FAIL sem_timedwait: clock_gettime end (errno={EFAULT})", "clock_gettime", 3, false},
    {"Fork", {"fork=fail:EAGAIN"}, "FAIL sem_timedwait: fork (errno={EAGAIN})", "fork", 1, false},
    {"ClockPosted", {"clock_gettime#4=fail:EOVERFLOW"}, "FAIL sem_timedwait: clock_gettime posted (errno={EOVERFLOW})", "clock_gettime", 4, false},
    {"PostedWait", {"sem_timedwait#2=fail:EIO"}, "FAIL sem_timedwait: sem_timedwait posted (errno={EIO})", "sem_timedwait", 2, false},
    {"ClockPostedEnd", {"clock_gettime#5=fail:EINVAL"}, "FAIL sem_timedwait: clock_gettime posted end (errno={EINVAL})", "clock_gettime", 5, false},
    // The post a moment into the wait is taken only at the deadline.
    {"PostedWokenAtDeadline", {"sem_timedwait[sem]#2=wake-at-timeout"}, "FAIL sem_timedwait: posted woke at timeout ms={ms}", "clock_gettime", 5, false},
    // A deadline read on the monotonic clock lies decades ahead: the alarm
    // ends the wait, which the expiring wait's line names as late, and
    // the posted wait's as interrupted.
    {"DeadlineOnTheMonotonicClock", {"sem_timedwait[sem]#1=other-clock"}, "FAIL sem_timedwait: timed out after ms={ms}", "clock_gettime", 3, false},
    {"PostedDeadlineOnTheMonotonicClock", {"sem_timedwait[sem]#2=other-clock", "sem_post@child=fail:EINVAL"}, "FAIL sem_timedwait: sem_timedwait posted (errno={EINTR})", "sem_timedwait", 2, false},
    // A post that is there before the wait, or comes late in it, is taken
    // in time.
    {"PostedBeforeTheWait", {"nanosleep@child=fail:EINTR"}, "PASS sem_timedwait", "sem_close", 1, false},
    {"PostedLateInTheWait", {"sem_post@child=delay:500"}, "PASS sem_timedwait", "sem_close", 1, false},
    {"Waitpid", {"waitpid=fail:ECHILD"}, "FAIL sem_timedwait: waitpid (errno={ECHILD})", "waitpid", 1, false},
    {"Close", {"sem_close=fail:EBADF"}, "FAIL sem_timedwait: sem_close (errno={EBADF})", "sem_close", 1, false},

    // A child that posted and then did not end cleanly: the raw wait
    // status, a signed int.
    {"ChildKilled", {"_Exit@child=signal:SIGKILL"}, "FAIL sem_timedwait: child status={SIGKILL}", "waitpid", 1, false},
    {"ChildExitCode1", {"_Exit@child=exit:1"}, "FAIL sem_timedwait: child status=256", "waitpid", 1, false},
    {"NegativeStatus", {"waitpid=status:-1"}, "FAIL sem_timedwait: child status=-1", "waitpid", 1, false},
    // The child read a count other than 0 with the parent waiting on it,
    // posted all the same and ended with 2: minus the waiter, a query that
    // stored 0 and failed, one that stores nothing, another number.
    {"ChildReadsTheWaiter", {"sem_getvalue[sem]@child=waiters"}, "FAIL sem_timedwait: child status=512", "waitpid", 1, false},
    {"ChildQueryFails", {"sem_getvalue@child=fail-after:EINVAL"}, "FAIL sem_timedwait: child status=512", "waitpid", 1, false},
    {"ChildQueryUntouched", {"sem_getvalue@child=untouched"}, "FAIL sem_timedwait: child status=512", "waitpid", 1, false},
    {"ChildReadsAPost", {"sem_getvalue@child=value:1"}, "FAIL sem_timedwait: child status=512", "waitpid", 1, false},
    // The parent reads the count with no one waiting: a count of 0 stays 0.
    {"FinalReadWithoutWaiters", {"sem_getvalue[sem]=waiters"}, "PASS sem_timedwait", "sem_close", 1, false},

    // A wrong count, a failed query that leaves the variable as it was, one
    // that fails after it stored the right count, and one that stores
    // nothing.
    {"FinalValue", {"sem_getvalue[sem]=value:1"}, "FAIL sem_timedwait: final value=1", "sem_getvalue", 1, false},
    {"FinalNegative", {"sem_getvalue=value:-2"}, "FAIL sem_timedwait: final value=-2", "sem_getvalue", 1, false},
    {"FinalQuery", {"sem_getvalue=fail:EINVAL"}, "FAIL sem_timedwait: final value=-1", "sem_getvalue", 1, false},
    {"FinalQueryAfterStoring", {"sem_getvalue=fail-after:EINVAL"}, "FAIL sem_timedwait: final value=0", "sem_getvalue", 1, false},
    {"FinalUntouched", {"sem_getvalue=untouched"}, "FAIL sem_timedwait: final value=-1", "sem_getvalue", 1, false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Steps, SemTimedwaitFailure,
                         ::testing::ValuesIn(rows_of_table(sem_timedwait_failure_cases)),
                         [](const auto& info) { return info.param->name; });

// The child's one step is its post, and its exit code says whether it
// failed: a post that was made but reported failed reaches the parent,
// which then sees the code.
TEST_F(SemTimedwaitFaults, ChildWhosePostFailsExitsWithOne) {
  const auto run = check_fault_case("probe_sem_timedwait", {"PostReportedFailed",
                                                            {"sem_post@child=fail-after:EINVAL"},
                                                            "FAIL sem_timedwait: child status=256",
                                                            "waitpid"});
  EXPECT_EQ(run.functions_of("child"),
            (std::vector<std::string>{"fork", "nanosleep", "sem_getvalue", "sem_post", "_Exit"}));
  const recorded_call* end = run.find("child", "_Exit");
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->number("status"), 1);
  EXPECT_FALSE(std::filesystem::exists(semaphore_file(timedwait_sem_name)));
}

using std::chrono::milliseconds;

// The run's wall time: at least what its waits must have waited, and less
// than what they would take had one of them waited past its deadline.
class SemTimedwaitBound : public SemTimedwaitFaults,
                          public ::testing::WithParamInterface<const bounded_case*> {};

TEST_P(SemTimedwaitBound, GivesItsLineWithinTheDeadline) {
  check_bounded_case("probe_sem_timedwait", *GetParam());
  if (::testing::Test::IsSkipped()) {
    return;
  }
  EXPECT_FALSE(std::filesystem::exists(semaphore_file(timedwait_sem_name)));
}

// A sound run sleeps up to 600 ms to place its deadline, waits out the
// 100 ms deadline, then a post that comes 50 ms on. The one-second wait for
// the child's post is the longest: a run that makes it and times out takes
// up to 1.7 s of sleeping and waiting, and 2.6 s leaves the rest for
// starting on a loaded machine, below the run's 4 s limit.
// clang-format off
const bounded_case sem_timedwait_timed_cases[] = {
    // The post never comes: the wait ends at its deadline, a second on.
    {{"NeverPosted", {"sem_post@child=fail:EINVAL"}, "FAIL sem_timedwait: sem_timedwait posted (errno={ETIMEDOUT})", "sem_timedwait", 2, false}, milliseconds(1100), milliseconds(2600)},
    {{"PostedWaitExpiresAtOnce", {"sem_timedwait[sem]#2=expire", "sem_post@child=fail:EINVAL"}, "FAIL sem_timedwait: sem_timedwait posted (errno={ETIMEDOUT})", "sem_timedwait", 2, false}, milliseconds(100), milliseconds(1600)},
    // A wait made 300 ms late ends 200 ms after its deadline, within the
    // 400 ms it may be late.
    {{"LateWithinItsBound", {"sem_timedwait#1=delay:300"}, "PASS sem_timedwait", "sem_close", 1, false}, milliseconds(300), milliseconds(2600)},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Waits, SemTimedwaitBound,
                         ::testing::ValuesIn(rows_of_table(sem_timedwait_timed_cases)),
                         [](const auto& info) { return info.param->fault.name; });

// The milliseconds that the line of a wait that ended too early or too
// late gives, checked as every line is; -1 for another line.
long long reported_wait_ms(const run_result& run, const run_options& options) {
  const std::string prefix = "FAIL sem_timedwait: timed out after ms=";
  if (!run.out.starts_with(prefix) || !run.out.ends_with("\n")) {
    ADD_FAILURE() << "printed \"" << run.out << "\"";
    return -1;
  }
  const std::string line = run.out.substr(0, run.out.size() - 1);
  EXPECT_TRUE(ended_with_verdict(run, line));
  EXPECT_TRUE(applied_every_fault(run, options.faults));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_TRUE(errno_changed_only_by_calls(run));
  EXPECT_TRUE(verdict_table_meaning(line).has_value()) << line;
  EXPECT_EQ(run.functions_of("parent").back(), "printf");
  EXPECT_EQ(run.find("parent", "fork"), nullptr);
  long long waited = -1;
  const char* digits = line.data() + prefix.size();
  const auto parsed = std::from_chars(digits, line.data() + line.size(), waited);
  EXPECT_EQ(parsed.ptr, line.data() + line.size()) << line;
  return waited;
}

// A wait that times out before its 100 ms deadline, here without waiting:
// the line gives the time between the clock's two readings around it,
// nothing on a fast machine, a millisecond or two under an emulator.
TEST_F(SemTimedwaitFaults, ReportsAWaitThatExpiredAtOnce) {
  const run_options options{.faults = {"sem_timedwait[sem]#1+=expire"}, .record = true};
  const auto run = run_probe("probe_sem_timedwait", options);
  const long long waited = reported_wait_ms(run, options);
  EXPECT_GE(waited, 0);
  EXPECT_LT(waited, 100);
  EXPECT_LT(run.elapsed, milliseconds(1000));
  const auto parent = run.functions_of("parent");
  ASSERT_GE(parent.size(), 2U);
  EXPECT_EQ(parent[parent.size() - 2], "clock_gettime") << "called after the second reading";
  EXPECT_EQ(std::ranges::count(parent, "clock_gettime"), 3);
  EXPECT_TRUE(left_nothing_running(run));
  EXPECT_FALSE(std::filesystem::exists(semaphore_file(timedwait_sem_name)));
}

// A wait made 600 ms late ends 500 ms after its deadline, more than the
// 400 ms it may be; the line gives how long it took, from before the
// delay.
TEST_F(SemTimedwaitFaults, ReportsAWaitThatEndedTooLate) {
  const run_options options{.faults = {"sem_timedwait#1=delay:600"}, .record = true};
  const auto run = run_probe("probe_sem_timedwait", options);
  const long long waited = reported_wait_ms(run, options);
  EXPECT_GE(waited, 600);
  EXPECT_LT(waited, 1000);
}

// A post that reaches the waiting parent only at the deadline: the line
// gives how long the wait took from its clock reading, the whole second
// and what the machine added.
TEST_F(SemTimedwaitFaults, ReportsAPostedWaitWokenOnlyAtItsDeadline) {
  const run_options options{.faults = {"sem_timedwait[sem]#2=wake-at-timeout"}, .record = true};
  const auto run = run_probe("probe_sem_timedwait", options);
  const std::string prefix = "FAIL sem_timedwait: posted woke at timeout ms=";
  ASSERT_TRUE(run.out.starts_with(prefix) && run.out.ends_with("\n")) << run.out;
  EXPECT_TRUE(ended_with_verdict(run, run.out.substr(0, run.out.size() - 1)));
  long long waited = -1;
  const char* digits = run.out.data() + prefix.size();
  const auto parsed = std::from_chars(digits, run.out.data() + run.out.size() - 1, waited);
  EXPECT_EQ(parsed.ptr, run.out.data() + run.out.size() - 1) << run.out;
  EXPECT_GE(waited, 1000);
  EXPECT_LT(waited, 2000);
  EXPECT_TRUE(left_nothing_running(run));
  EXPECT_FALSE(std::filesystem::exists(semaphore_file(timedwait_sem_name)));
}

// Waits until the realtime clock is 650 ms into its second, so that a
// probe started then, whose deadline 100 ms ahead would fall late in its
// second, must sleep to place it.
void start_late_in_a_second() {
  constexpr long nanoseconds_per_second = 1000000000L;
  constexpr long start_fraction_ns = 650000000L;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::this_thread::sleep_for(std::chrono::nanoseconds(
      (start_fraction_ns - now.tv_nsec + nanoseconds_per_second) % nanoseconds_per_second));
}

// A deadline kept to whole seconds is taken as the next whole second: with
// the deadline 100 to 500 ms into its second, the wait ends at least 500 ms
// after it, 600 ms after its start, less what a slow machine's sleep
// overran; past the 400 ms it may be late in any case. The first run
// starts where a probe that did not place its deadline would see the wait
// end early; the others wherever they fall.
TEST_F(SemTimedwaitFaults, ReportsAWaitKeptToWholeSeconds) {
  const run_options options{.faults = {"sem_timedwait[sem]#1+=whole-seconds"}, .record = true};
  start_late_in_a_second();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto run = run_probe("probe_sem_timedwait", options);
    const long long waited = reported_wait_ms(run, options);
    EXPECT_GE(waited, 500);
    EXPECT_LT(waited, 1100);
  }
}

// Stopped or frozen through its wait for longer than the wait may run
// over, a sound probe ends late, and cannot tell that from a late timeout:
// its line's meaning names those among the causes.
class SemTimedwaitPause : public SemTimedwaitFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(SemTimedwaitPause, NamesAPauseAmongTheCausesOfALateEnd) {
  const bool by_freezer = GetParam();
  freezer_group group;
  if (by_freezer && !group) {
    GTEST_SKIP() << "no control group hierarchy that this user may write to";
  }
  const run_options options{
      .record = true,
      .time_limit = std::chrono::seconds(10),
      .while_running = pause_after_call("nanosleep", std::chrono::milliseconds(700),
                                        by_freezer ? &group : nullptr),
  };
  const auto run = run_probe("probe_sem_timedwait", options);
  EXPECT_GE(reported_wait_ms(run, options), 600);
  const auto meaning = verdict_table_meaning(run.out.substr(0, run.out.find('\n')));
  ASSERT_TRUE(meaning.has_value());
  for (const char* cause : {"SIGSTOP", "freezer", "debugger", "paused container"}) {
    EXPECT_NE(meaning->find(cause), std::string::npos) << cause << " not in: " << *meaning;
  }
}

INSTANTIATE_TEST_SUITE_P(StopOrFreeze, SemTimedwaitPause, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Freezer" : "Sigstop"; });

// What another process does to the semaphore between the probe's steps,
// each held back by a delay long enough for the test to act first.
enum class meddling { remove_name, post_before_try, post_before_wait };

struct meddling_case {
  fault_case fault;
  meddling act;

  friend void PrintTo(const meddling_case& self, std::ostream* out) { *out << self.fault.name; }
  friend void PrintTo(const meddling_case* self, std::ostream* out) { *out << self->fault.name; }
};

class SemTimedwaitMeddled : public SemTimedwaitFaults,
                            public ::testing::WithParamInterface<const meddling_case*> {};

// Calls that must fail and succeed instead: the line carries whatever
// errno held, which is not the call's.
TEST_P(SemTimedwaitMeddled, FailsTheStepWhoseCallSucceeded) {
  const auto& param = *GetParam();
  bool acted = false;
  const run_options options{
      .faults = rules_of(param.fault.faults),
      .record = true,
      // The probe's own limit, and the delays that make the windows.
      .time_limit = probe_time_limit("probe_sem_timedwait") + std::chrono::seconds(2),
      .while_running =
          [&](pid_t, const std::filesystem::path& record) {
            if (!wait_for_call(record, "parent", "sem_open")) {
              return;
            }
            if (param.act == meddling::remove_name) {
              acted = std::filesystem::remove(semaphore_file(timedwait_sem_name));
              return;
            }
            // The probe removes the name before it tries: the post that
            // must come before its wait is made through a semaphore
            // opened before that.
            acted = param.act == meddling::post_before_wait
                        ? post_semaphore(timedwait_sem_name, record, "sem_trywait")
                        : post_semaphore(timedwait_sem_name);
          },
  };
  const auto run = run_probe("probe_sem_timedwait", options);
  ASSERT_TRUE(acted);
  const recorded_call* stop = run.find("parent", param.fault.stop_function, param.fault.stop_nth);
  ASSERT_NE(stop, nullptr) << run.out;
  const bool succeeded = stop->function == "sem_open" ? stop->field("result") == "handle"
                                                      : stop->number("result") == 0;
  EXPECT_TRUE(succeeded) << "the stop call failed";
  std::string verdict = param.fault.verdict;
  verdict.replace(verdict.find("{errno}"), std::string("{errno}").size(), stop->field("errno"));
  EXPECT_TRUE(ended_with_verdict(run, verdict));
  EXPECT_TRUE(applied_every_fault(run, options.faults));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_TRUE(errno_changed_only_by_calls(run));
  EXPECT_TRUE(left_nothing_running(run));
  EXPECT_TRUE(verdict_table_meaning(with_platform_numbers(verdict)).has_value()) << verdict;
  const auto parent = run.functions_of("parent");
  ASSERT_GE(parent.size(), 2U);
  EXPECT_EQ(parent[parent.size() - 2], param.fault.stop_function) << "called after its stop call";
  EXPECT_EQ(std::filesystem::exists(semaphore_file(timedwait_sem_name)), param.fault.leaves_object);
}

// Each delay is the test's window to act in: under an emulator on a busy
// machine the semaphore tool alone takes most of half a second to start.
// clang-format off
const meddling_case sem_timedwait_meddling_cases[] = {
    // The name is gone before the second exclusive create, which makes a
    // new semaphore under it.
    {{"SecondCreateMakesANewOne", {"sem_open#2=delay:1500"}, "FAIL sem_timedwait: sem_open exclusive (errno={errno})", "sem_open", 2}, meddling::remove_name},
    // A count nobody in the probe posted: the try takes it.
    {{"TryTakesACount", {"sem_open#2=delay:1500"}, "FAIL sem_timedwait: sem_trywait (errno={errno})", "sem_trywait", 1, false}, meddling::post_before_try},
    // The count comes before the wait that must time out.
    {{"ExpiringWaitTakesACount", {"sem_open#2=delay:1500", "sem_timedwait#1=delay:500"}, "FAIL sem_timedwait: sem_timedwait expiring (errno={errno})", "sem_timedwait", 1, false}, meddling::post_before_wait},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(OtherProcess, SemTimedwaitMeddled,
                         ::testing::ValuesIn(rows_of_table(sem_timedwait_meddling_cases)),
                         [](const auto& info) { return info.param->fault.name; });

// A semaphore an earlier run left, with a count, is removed; the run makes
// its own with count 0 and leaves nothing.
TEST_F(SemTimedwaitFaults, RemovesALeftOverSemaphore) {
  ASSERT_TRUE(plant_semaphore(timedwait_sem_name, 3));
  ASSERT_TRUE(std::filesystem::exists(semaphore_file(timedwait_sem_name)));

  const run_options options{.record = true};
  const auto run = run_probe("probe_sem_timedwait", options);
  EXPECT_TRUE(ended_with_verdict(run, "PASS sem_timedwait"));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_TRUE(errno_changed_only_by_calls(run));
  const recorded_call* pre_clean = run.find("parent", "sem_unlink");
  ASSERT_NE(pre_clean, nullptr);
  EXPECT_EQ(pre_clean->number("result"), 0);
  EXPECT_FALSE(std::filesystem::exists(semaphore_file(timedwait_sem_name)));
}

long long realtime_now_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

TEST_F(SemTimedwaitFaults, TriesThenWaitsOnRealtimeDeadlinesForTheChildsPost) {
  const run_options options{.record = true};
  const long long before = realtime_now_ns();
  const auto run = run_probe("probe_sem_timedwait", options);
  const long long after = realtime_now_ns();
  ASSERT_TRUE(ended_with_verdict(run, "PASS sem_timedwait"));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_TRUE(errno_changed_only_by_calls(run));
  EXPECT_FALSE(std::filesystem::exists(semaphore_file(timedwait_sem_name)));

  const auto parent = run.calls_of("parent");
  ASSERT_EQ(run.functions_of("parent"),
            (std::vector<std::string>{
                "sem_unlink",    "sem_open",      "sem_open",      "sem_unlink",    "sem_trywait",
                "sigaction",     "sigemptyset",   "sigaddset",     "sigprocmask",   "clock_gettime",
                "nanosleep",     "clock_gettime", "alarm",         "sem_timedwait", "alarm",
                "clock_gettime", "fork",          "clock_gettime", "alarm",         "sem_timedwait",
                "alarm",         "clock_gettime", "waitpid",       "sem_getvalue",  "sem_close",
                "puts"}));
  const auto child = run.calls_of("child");
  ASSERT_EQ(run.functions_of("child"),
            (std::vector<std::string>{"fork", "nanosleep", "sem_getvalue", "sem_post", "_Exit"}));

  // Made exclusively with mode 0600 and count 0, and made only once: the
  // second create finds the name taken. The name goes before any wait.
  for (const size_t index : {0U, 1U, 2U, 3U}) {
    EXPECT_EQ(parent[index].field("name"), timedwait_sem_name) << index;
  }
  for (const size_t index : {1U, 2U}) {
    EXPECT_EQ(parent[index].number("oflag"), O_CREAT | O_EXCL) << index;
    EXPECT_EQ(parent[index].field("mode"), "0600") << index;
    EXPECT_EQ(parent[index].number("value"), 0) << index;
  }
  EXPECT_EQ(parent[1].field("result"), "handle");
  EXPECT_EQ(parent[2].field("result"), "SEM_FAILED");
  EXPECT_EQ(parent[2].number("errno"), EEXIST);
  EXPECT_EQ(parent[3].number("result"), 0);

  // Each wait has an alarm behind it, rung by SIGALRM's handler, unblocked,
  // that restarts nothing, and the alarm is taken back once the wait ends.
  EXPECT_EQ(parent[5].number("signal"), SIGALRM);
  EXPECT_EQ(parent[5].number("flags") & SA_RESTART, 0);
  EXPECT_EQ(parent[5].number("handler"), 2);
  EXPECT_EQ(parent[7].number("signal"), SIGALRM);
  EXPECT_EQ(parent[8].number("how"), SIG_UNBLOCK);
  EXPECT_EQ(parent[8].number("set"), signal_bit(SIGALRM));
  for (const size_t index : {12U, 18U}) {
    EXPECT_EQ(parent[index].number("seconds"), 2) << index;
    EXPECT_EQ(parent[index + 2].number("seconds"), 0) << index;
  }

  // The try finds the count 0, and the first wait times out.
  EXPECT_EQ(parent[4].number("result"), -1);
  EXPECT_EQ(parent[4].number("errno"), EAGAIN);
  EXPECT_EQ(parent[13].number("result"), -1);
  EXPECT_EQ(parent[13].number("errno"), ETIMEDOUT);
  EXPECT_EQ(parent[19].number("result"), 0);

  // Every deadline is on the clock sem_timedwait measures: the first 100 ms
  // after a reading taken during the run, 100 to 500 ms into its second
  // (with what the sleep overran), the second a second after a reading
  // taken once the first had passed, and at most 400 ms after it. The sleep
  // before the first is less than a second.
  for (const size_t index : {9U, 11U, 15U, 17U, 21U}) {
    EXPECT_EQ(parent[index].number("clock"), CLOCK_REALTIME) << index;
  }
  EXPECT_LT(recorded_nanoseconds(parent[10].field("request")), 1000000000LL);
  const long long expiring = recorded_nanoseconds(parent[13].field("deadline"));
  const long long posted = recorded_nanoseconds(parent[19].field("deadline"));
  constexpr long long millisecond = 1000000LL;
  EXPECT_GE(expiring - 100 * millisecond, before);
  EXPECT_LE(expiring - 100 * millisecond, after);
  EXPECT_GE(expiring % (1000 * millisecond), 100 * millisecond);
  EXPECT_LT(expiring % (1000 * millisecond), 600 * millisecond);
  EXPECT_GE(posted - expiring, 1000 * millisecond);
  EXPECT_LE(posted - expiring, 1400 * millisecond);

  // The child paused a moment before it read the count, 0 with the parent
  // waiting, and posted.
  EXPECT_EQ(recorded_nanoseconds(child[1].field("request")), 50 * millisecond);
  EXPECT_EQ(child[2].number("result"), 0);
  EXPECT_EQ(child[2].number("value"), 0);

  // The wait is for the forked child, with options 0, which posted and
  // ended through _Exit with 0; the count it posted was taken.
  EXPECT_EQ(child[3].number("result"), 0);
  EXPECT_EQ(child[4].number("status"), 0);
  EXPECT_EQ(parent[22].number("pid"), parent[16].number("result"));
  EXPECT_EQ(parent[22].number("options"), 0);
  EXPECT_EQ(parent[23].number("value"), 0);
  EXPECT_EQ(parent[24].number("result"), 0);
}

}  // namespace
