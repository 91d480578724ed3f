// Collecting one child's normal exit through waitid. The child ends at once
// with a fixed exit code; the parent waits for exactly that child and accepts
// the run only when the child-information record says it exited, with that
// code.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "probe_contract.h"

extern const char facility_tag[] = "waitid";

namespace {

constexpr int child_exit_code = 42;
constexpr int wait_options = WEXITED;  // blocks until the child ends, and reaps it

}  // namespace

int main() {
  // A record that waitid leaves unwritten keeps these zeros and cannot pass.
  siginfo_t record;
  std::memset(&record, 0, sizeof record);

  const pid_t child = fork();
  FAIL_STEP_IF(child < 0, "fork");
  if (child == 0) {
    std::_Exit(child_exit_code);
  }
  FAIL_STEP_IF(waitid(P_PID, static_cast<id_t>(child), &record, wait_options) < 0, "waitid");
  // Only a record that says the child exited carries an exit status.
  if (record.si_code != CLD_EXITED) {
    std::printf("FAIL waitid: si_code=%d\n", record.si_code);
    return 1;
  }
  if (record.si_status != child_exit_code) {
    std::printf("FAIL waitid: si_status=%d\n", record.si_status);
    return 1;
  }
  std::puts("PASS waitid");
  return 0;
}
