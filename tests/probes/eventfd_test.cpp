// probe_eventfd against a system made wrong one call at a time by the shim.
#include <sys/eventfd.h>

#include "harness.h"

namespace {

class EventfdFailure : public ::testing::TestWithParam<const fault_case*> {};

TEST_P(EventfdFailure, StopsAtTheFailedStepWithItsLine) {
  check_fault_case("probe_eventfd", *GetParam());
}

// clang-format off
const fault_case eventfd_failure_cases[] = {
    {"Create", {"eventfd=fail:EMFILE"}, "FAIL eventfd: eventfd (errno={EMFILE})", "eventfd"},
    {"WriteFirst", {"write=fail:EFAULT"}, "FAIL eventfd: write first (errno={EFAULT})", "write"},
    {"ReadFirst", {"read=fail:EIO"}, "FAIL eventfd: read first (errno={EIO})", "read"},
    {"WriteSecond", {"write#2=fail:EINVAL"}, "FAIL eventfd: write second (errno={EINVAL})", "write", 2},
    {"ReadSecond", {"read#2=fail:EINTR"}, "FAIL eventfd: read second (errno={EINTR})", "read", 2},
    {"Close", {"close=fail:EBADF"}, "FAIL eventfd: close (errno={EBADF})", "close"},
    // The error number is a signed int, printed as one.
    {"NegativeErrno", {"eventfd=fail:-1"}, "FAIL eventfd: eventfd (errno=-1)", "eventfd"},

    // A short transfer sets no error number.
    {"ShortWrite", {"write=count:4"}, "FAIL eventfd: write first (errno={errno})", "write"},
    {"ShortRead", {"read#2=count:7"}, "FAIL eventfd: read second (errno={errno})", "read", 2},
    {"ShortFirstRead", {"read=count:7"}, "FAIL eventfd: read first (errno={errno})", "read"},
    {"ShortSecondWrite", {"write#2=count:4"}, "FAIL eventfd: write second (errno={errno})", "write", 2},

    // A write that does not raise the count: the non-blocking read that
    // follows finds 0 and fails at once.
    {"FirstWriteLost", {"write=count:8"}, "FAIL eventfd: read first (errno={EAGAIN})", "read"},
    {"SecondWriteLost", {"write#2=count:8"}, "FAIL eventfd: read second (errno={EAGAIN})", "read", 2},

    // Wrong values read back, printed as read and unsigned.
    {"FirstRead", {"read=value:41"}, "FAIL eventfd: first read=41", "read"},
    {"FirstReadHuge", {"read=value:0xFFFFFFFFFFFFFFFE"}, "FAIL eventfd: first read=18446744073709551614", "read"},
    {"SecondRead", {"read#2=value:8"}, "FAIL eventfd: second read=8", "read", 2},
    {"SecondReadBelow", {"read#2=value:6"}, "FAIL eventfd: second read=6", "read", 2},
    {"SecondReadHuge", {"read#2=value:0xFFFFFFFFFFFFFFFE"}, "FAIL eventfd: second read=18446744073709551614", "read", 2},
    // A whole read that delivers nothing shows the probe's own starting
    // value, 0, not the count it hoped for.
    {"FirstReadMovesNothing", {"read=count:8"}, "FAIL eventfd: first read=0", "read"},
    // A read that does not reset the count: 42 stays and 7 joins it.
    {"NoReset", {"read=no-reset"}, "FAIL eventfd: second read=49", "read", 2},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Steps, EventfdFailure,
                         ::testing::ValuesIn(rows_of_table(eventfd_failure_cases)),
                         [](const auto& info) { return info.param->name; });

TEST(EventfdScript, ExchangesFortyTwoThenSevenAsEightBytes) {
  const run_options options{.record = true};
  const auto run = run_probe("probe_eventfd", options);
  ASSERT_TRUE(ended_with_verdict(run, "PASS eventfd"));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_TRUE(errno_changed_only_by_calls(run));

  const auto exchange = [](const char* function, int value) {
    return expected_call{function, {{"fd", same_as("counter")}, {"count", 8}, {"value", value}}};
  };
  EXPECT_TRUE(follows_script(
      run.calls_of("parent"),
      {{"eventfd",
        {{"count", 0}, {"flags", EFD_CLOEXEC | EFD_NONBLOCK}, {"result", named("counter")}}},
       exchange("write", 42),
       exchange("read", 42),
       exchange("write", 7),
       exchange("read", 7),
       {"close", {{"fd", same_as("counter")}}},
       {"puts"}}));
}

}  // namespace
