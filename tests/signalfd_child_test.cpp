// probe_signalfd's child signals the process that forked it and no other:
// not an init, subreaper or harness that adopted it once its parent was
// gone, nor a group or every process when getppid gives 0 or -1.
#include <unistd.h>

#include <csignal>
#include <thread>

#include "probe_runner.h"

namespace {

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
