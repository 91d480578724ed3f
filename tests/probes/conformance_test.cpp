// Every probe on this machine, with nothing preloaded: the system under the
// test suite is sound, so every probe must pass.
#include <sys/mman.h>

#include <cstring>
#include <filesystem>

#include "harness.h"

namespace {

// Both fixtures below use this one name, so tests run side by side could find or remove each
// other's semaphore.
const std::string semaphore_name = "/vx_test_sem";

struct pass_case {
  std::string probe;
  bool stdout_to_file;
  // A descriptor numbered 0 is a descriptor like any other.
  bool stdin_closed;

  // Found by argument-dependent lookup; without it GoogleTest would print the parameter as raw
  // bytes.
  friend void PrintTo(const pass_case& self, std::ostream* out) { *out << self.probe; }
};

class ProbePasses : public ::testing::TestWithParam<pass_case> {
 protected:
  // A probe that fails here leaves its named object; the next test must not
  // inherit it.
  void TearDown() override {
    remove_semaphore(semaphore_name);
    // With nothing left behind this fails with ENOENT, which is the usual case, so its result is
    // ignored.
    shm_unlink("/vx_test_shm");
  }
};

TEST_P(ProbePasses, PrintsItsPassLineAlone) {
  const run_options options{.stdout_to_file = GetParam().stdout_to_file,
                            .stdin_closed = GetParam().stdin_closed};
  const auto run = run_probe(GetParam().probe, options);
  // EXPECT, not ASSERT: after a wrong verdict the checks for leftovers below still run.
  EXPECT_TRUE(ended_with_verdict(run, line_when_sound(GetParam().probe)));
  EXPECT_TRUE(left_nothing_running(run));
  // Looked at before TearDown removes anything. The match is anywhere in the name because glibc
  // keeps "/vx_test_sem" as "sem.vx_test_sem".
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    EXPECT_EQ(entry.path().filename().string().find("vx_test"), std::string::npos)
        << "left behind: " << entry.path();
  }
}

// Three runs a probe: output to a pipe, output to a file, and a pipe with standard input closed.
std::vector<pass_case> pass_cases() {
  std::vector<pass_case> cases;
  for (const auto& probe : all_probes()) {
    cases.push_back({probe, false, false});
    cases.push_back({probe, true, false});
    cases.push_back({probe, false, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(AllProbes, ProbePasses, ::testing::ValuesIn(pass_cases()),
                         [](const auto& info) {
                           // Test names must be unique, so each run has its own suffix:
                           // probe_epoll gives probe_epoll_pipe, probe_epoll_file and
                           // probe_epoll_pipe_stdin_closed.
                           return info.param.probe +
                                  (info.param.stdout_to_file ? "_file" : "_pipe") +
                                  (info.param.stdin_closed ? "_stdin_closed" : "");
                         });

class SemOpenPreClean : public ::testing::Test {
 protected:
  // A semaphore left by an earlier run would break the first test's precondition.
  void SetUp() override { remove_semaphore(semaphore_name); }
  void TearDown() override { remove_semaphore(semaphore_name); }
};

TEST_F(SemOpenPreClean, PassesWithNothingToRemoveAndLeavesNothing) {
  ASSERT_FALSE(std::filesystem::exists(semaphore_file(semaphore_name)));
  EXPECT_TRUE(ended_with_verdict(run_probe("probe_sem_open"), "PASS sem_open"));
  EXPECT_FALSE(std::filesystem::exists(semaphore_file(semaphore_name)));
}

TEST_F(SemOpenPreClean, RemovesALeftOverSemaphoreWithACount) {
  ASSERT_TRUE(plant_semaphore(semaphore_name, 3));
  // Without the planted file, its absence at the end would prove no removal.
  ASSERT_TRUE(std::filesystem::exists(semaphore_file(semaphore_name)));
  EXPECT_TRUE(ended_with_verdict(run_probe("probe_sem_open"), "PASS sem_open"));
  EXPECT_FALSE(std::filesystem::exists(semaphore_file(semaphore_name)));
}

}  // namespace
