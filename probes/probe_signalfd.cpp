// A signal sent by a child, taken by the parent as a record read from a
// signal descriptor. The parent blocks SIGUSR1 before it opens the descriptor
// and before the child exists, so the child's signal stays pending whenever
// it comes and the blocking read takes it as one record. The parent reaps
// the child, closes the descriptor and restores its mask before it judges
// anything it collected.
#include <sys/signalfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "probe_contract.h"

extern const char facility_tag[] = "signalfd";

namespace {

constexpr int probe_signal = SIGUSR1;
constexpr int expected_code = SI_USER;  // sent by kill

enum child_exit_code : int { child_sent = 0, child_kill_failed = 1 };

// The child's whole script: signal the parent and end. Orphaned, it would
// signal whatever adopted it, and SIGUSR1 ends that process; a broken
// getppid giving 0 or -1 would signal a group or everyone. So it signals
// only the process that forked it, and otherwise no one, failing as a
// failed kill does.
[[noreturn]] void run_child(pid_t parent) {
  if (getppid() != parent) {
    std::_Exit(child_kill_failed);
  }
  std::_Exit(kill(parent, probe_signal) < 0 ? child_kill_failed : child_sent);
}

}  // namespace

int main() {
  sigset_t probe_set;
  FAIL_STEP_IF(sigemptyset(&probe_set) < 0, "sigset setup");
  FAIL_STEP_IF(sigaddset(&probe_set, probe_signal) < 0, "sigset setup");
  // Blocked before the child exists: delivered, SIGUSR1 would end us.
  sigset_t saved_mask;
  FAIL_STEP_IF(sigprocmask(SIG_BLOCK, &probe_set, &saved_mask) < 0, "sigprocmask block");
  const int descriptor = signalfd(-1 /* a new descriptor */, &probe_set,
                                  0 /* blocking reads, inherited across exec */);
  FAIL_STEP_IF(descriptor < 0, "signalfd");
  const pid_t parent = getpid();
  const pid_t child = fork();
  FAIL_STEP_IF(child < 0, "fork");
  if (child == 0) {
    run_child(parent);
  }

  signalfd_siginfo record;
  FAIL_STEP_IF(read(descriptor, &record, sizeof record) != sizeof record, "read");
  int wait_status = 0;
  FAIL_STEP_IF(waitpid(child, &wait_status, 0) < 0, "waitpid");
  FAIL_STEP_IF(close(descriptor) < 0, "close");
  // The signal is no longer pending, so the restore delivers nothing.
  FAIL_STEP_IF(sigprocmask(SIG_SETMASK, &saved_mask, nullptr) < 0, "sigprocmask restore");

  if (!exited_cleanly(wait_status)) {
    std::printf("FAIL signalfd: child status=%d\n", wait_status);
    return 1;
  }
  if (record.ssi_signo != probe_signal) {
    std::printf("FAIL signalfd: ssi_signo=%u\n", record.ssi_signo);
    return 1;
  }
  if (record.ssi_code != expected_code) {
    std::printf("FAIL signalfd: ssi_code=%d\n", record.ssi_code);
    return 1;
  }
  std::puts("PASS signalfd");
  return 0;
}
