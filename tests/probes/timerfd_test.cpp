// probe_timerfd against a system made wrong one call at a time by the shim,
// and the shape of its poll loop.
#include <sys/timerfd.h>

#include <algorithm>

#include "harness.h"

namespace {

class TimerfdFailure : public ::testing::TestWithParam<const fault_case*> {};

TEST_P(TimerfdFailure, StopsAtTheFailedStepWithItsLine) {
  check_fault_case("probe_timerfd", *GetParam());
}

// clang-format off
const fault_case timerfd_failure_cases[] = {
    {"Create", {"timerfd_create=fail:EMFILE"}, "FAIL timerfd: timerfd_create (errno={EMFILE})", "timerfd_create"},
    {"Arm", {"timerfd_settime=fail:EINVAL"}, "FAIL timerfd: timerfd_settime (errno={EINVAL})", "timerfd_settime"},
    {"ReadError", {"read=fail:EBADF"}, "FAIL timerfd: read (errno={EBADF})", "read"},
    // A short read sets no error number; after a read that would block, the
    // line carries that read's EAGAIN.
    {"ShortRead", {"read=count:4"}, "FAIL timerfd: read (errno={errno})", "read"},
    {"EmptyReadAfterWait", {"read#2=count:0", "read#1+=fail:EAGAIN"}, "FAIL timerfd: read (errno={EAGAIN})", "read", 2},
    // The count is judged before the close, and the close is not made.
    {"NoExpirations", {"read=value:0"}, "FAIL timerfd: expirations=0", "read"},
    {"ReadMovesNothing", {"read=count:8"}, "FAIL timerfd: expirations=0", "read"},
    // Only EAGAIN means "not yet": an interrupted read is a failed one.
    {"InterruptedRead", {"read#2=fail:EINTR", "read#1+=fail:EAGAIN"}, "FAIL timerfd: read (errno={EINTR})", "read", 2},
    {"Close", {"close=fail:EBADF"}, "FAIL timerfd: close (errno={EBADF})", "close"},
    {"TwoExpirations", {"read=value:2"}, "PASS timerfd", "close"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Steps, TimerfdFailure,
                         ::testing::ValuesIn(rows_of_table(timerfd_failure_cases)),
                         [](const auto& info) { return info.param->name; });

struct poll_case {
  std::string name;
  std::vector<std::string> faults;
  std::string verdict;
  int reads;  // or 0 where the machine's timing decides how many
  std::chrono::milliseconds at_least;
  std::chrono::milliseconds at_most;

  friend void PrintTo(const poll_case& self, std::ostream* out) { *out << self.name; }
};

class TimerfdPoll : public ::testing::TestWithParam<poll_case> {};

// Reads and sleeps alternate, beginning with a read; the loop ends on a
// whole read, on any error but EAGAIN, or after its 50th sleep, never with
// a 51st read.
TEST_P(TimerfdPoll, AlternatesReadsAndSleepsWithinItsBudget) {
  const auto& param = GetParam();
  const run_options options{.faults = param.faults, .record = true};
  const auto run = run_probe("probe_timerfd", options);
  ASSERT_TRUE(ended_with_verdict(run, param.verdict));
  EXPECT_TRUE(applied_every_fault(run, param.faults));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_TRUE(errno_changed_only_by_calls(run));

  std::vector<std::string> loop;
  for (const auto& call : run.calls) {
    if (call.function == "read" || call.function == "nanosleep") {
      loop.push_back(call.function);
      if (call.function == "nanosleep") {
        EXPECT_EQ(call.field("request"), "0.020000000");
        EXPECT_EQ(call.field("remainder"), "null");
      }
    }
  }
  const bool timed_out = param.verdict == "FAIL timerfd: timeout waiting for expiration";
  const int reads =
      param.reads > 0 ? param.reads : static_cast<int>(std::ranges::count(loop, "read"));
  EXPECT_GE(reads, 1);
  EXPECT_LE(reads, 50);
  std::vector<std::string> expected;
  for (int read = 1; read <= reads; ++read) {
    expected.emplace_back("read");
    if (read < reads || timed_out) {
      expected.emplace_back("nanosleep");
    }
  }
  EXPECT_EQ(loop, expected);
  if (timed_out) {
    EXPECT_EQ(run.calls.back().function, "puts") << "the timeout line is written whole";
  }
  EXPECT_EQ(run.find("parent", "close") != nullptr, param.verdict == "PASS timerfd");
  EXPECT_GE(run.elapsed, param.at_least);
  EXPECT_LE(run.elapsed, param.at_most);
}

using std::chrono::milliseconds;

// clang-format off
const poll_case poll_cases[] = {
    {"OnThisMachine", {}, "PASS timerfd", 0, milliseconds(100), milliseconds(2000)},
    {"AlreadyExpired", {"read=delay:150"}, "PASS timerfd", 1, milliseconds(150), milliseconds(2000)},
    {"NeverExpires", {"read#1+=fail:EAGAIN"}, "FAIL timerfd: timeout waiting for expiration", 50, milliseconds(1000), milliseconds(4000)},
    {"FiftiethRead", {"read#50=value:1", "read#1+=fail:EAGAIN"}, "PASS timerfd", 50, milliseconds(980), milliseconds(4000)},
    {"ErrorOnThirdRead", {"read#3=fail:EIO", "read#1+=fail:EAGAIN"}, "FAIL timerfd: read (errno={EIO})", 3, milliseconds(40), milliseconds(2000)},
    // An interrupted sleep counts as a whole one and is not made up: made up,
    // the fifty would take a second. The rest of the run takes far less,
    // but under an emulator that shares two cores with another, half that.
    {"InterruptedSleeps", {"read#1+=fail:EAGAIN", "nanosleep#1+=fail:EINTR"}, "FAIL timerfd: timeout waiting for expiration", 50, milliseconds(0), milliseconds(900)},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Loop, TimerfdPoll, ::testing::ValuesIn(poll_cases),
                         [](const auto& info) { return info.param.name; });

TEST(TimerfdScript, ArmsAOneShotMonotonicTimer) {
  const run_options options{.record = true};
  const auto run = run_probe("probe_timerfd", options);
  ASSERT_TRUE(ended_with_verdict(run, "PASS timerfd"));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_TRUE(errno_changed_only_by_calls(run));

  // Reads and sleeps alternate, beginning and ending with a read, as many
  // as the timer took to expire.
  const auto functions = run.functions_of("parent");
  const auto reads = std::count(functions.begin(), functions.end(), "read");
  std::vector<expected_call> script = {
      {"timerfd_create",
       {{"clock", CLOCK_MONOTONIC}, {"flags", TFD_NONBLOCK}, {"result", named("timer")}}},
      {"timerfd_settime",
       {{"fd", same_as("timer")},
        {"flags", 0},
        {"value", "0.100000000"},
        {"interval", "0.000000000"},
        {"old", "null"}}}};
  for (long read = 0; read < reads; ++read) {
    if (read != 0) {
      script.push_back({"nanosleep", {{"request", "0.020000000"}}});
    }
    script.push_back({"read", {{"fd", same_as("timer")}, {"count", 8}}});
  }
  script.push_back({"close", {{"fd", same_as("timer")}}});
  script.push_back({"puts"});
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(follows_script(run.calls, script));
}

}  // namespace
