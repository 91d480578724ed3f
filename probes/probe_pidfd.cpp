// Reaping a child through a process descriptor, as event loops watch their
// children: the descriptor of a live child is not readable; once the child
// has exited it is, within a bounded poll that its end must wake well
// before the poll's own timeout; a non-reaping waitid for it then shows the
// child's exit; a waitid on the descriptor reaps it; and a second such
// waitid finds no child. The child waits for a release byte, so it is known
// to be alive until the parent has looked, and ends a moment after it, by
// which time the parent waits for its end. A second child, killed, is
// reported through its descriptor as killed by that signal.
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "probe_contract.h"
#include "probe_time.h"

extern const char facility_tag[] = "pidfd";

namespace {

constexpr int child_exit_code = 42;
// The raw call, as event loops make it: the C library's wrapper is younger
// than the rest of what the probes call.
constexpr long pidfd_open_call = SYS_pidfd_open;
constexpr short watched_events = POLLIN;
constexpr int exit_budget_ms = 1000;
// How long the child lives on after its release.
constexpr timespec end_delay = {.tv_sec = 0, .tv_nsec = 50000000L};
constexpr clockid_t wait_clock = CLOCK_MONOTONIC;
constexpr int peek_options = WEXITED | WNOHANG | WNOWAIT;
constexpr int reap_options = WEXITED | WNOHANG;
constexpr char release_byte = 'G';
// What a process library sends to kill a child; no child can ignore it.
constexpr int kill_signal = SIGKILL;

enum child_failure : int { child_release_read_failed = 1, child_hold_ended = 2 };

// The child's whole script: wait for the release byte, then a moment, then
// exit with the code under test. A parent that ends first closes the pipe,
// and the child ends then too.
[[noreturn]] void run_child(const int (&release)[2]) {
  close(release[write_end]);
  char received = 0;
  if (read(release[read_end], &received, sizeof received) != sizeof received) {
    std::_Exit(child_release_read_failed);
  }
  nanosleep(&end_delay, nullptr);
  std::_Exit(child_exit_code);
}

// The killed child's whole script: wait on a pipe that never carries a
// byte, until the kill; a parent that ends first closes it, and the child
// ends then too.
[[noreturn]] void run_held_child(const int (&hold)[2]) {
  close(hold[write_end]);
  char received = 0;
  read(hold[read_end], &received, sizeof received);
  std::_Exit(child_hold_ended);
}

}  // namespace

int main() {
  int release[2];
  FAIL_STEP_IF(pipe(release) < 0, "pipe");
  const pid_t child = fork();
  FAIL_STEP_IF(child < 0, "fork");
  if (child == 0) {
    run_child(release);
  }

  const int pidfd = static_cast<int>(syscall(pidfd_open_call, child, 0));
  FAIL_STEP_IF(pidfd < 0, "pidfd_open");
  pollfd watched = {.fd = pidfd, .events = watched_events, .revents = 0};
  int ready = poll(&watched, 1, 0);
  FAIL_STEP_IF(ready < 0, "poll alive");
  if (ready != 0) {
    std::printf("FAIL pidfd: alive ready=%d\n", ready);
    return 1;
  }
  // The read end stays open until the byte is written: a child that has
  // already ended would leave the pipe without a reader, and the write
  // would end the probe by SIGPIPE instead of letting it report the child.
  FAIL_STEP_IF(write(release[write_end], &release_byte, sizeof release_byte) != sizeof release_byte,
               "release child");
  FAIL_STEP_IF(close(release[read_end]) < 0, "close release read");
  timespec started;
  FAIL_STEP_IF(clock_gettime(wait_clock, &started) < 0, "clock_gettime ended");
  watched.revents = 0;
  ready = poll(&watched, 1, exit_budget_ms);
  FAIL_STEP_IF(ready < 0, "poll ended");
  timespec ended;
  FAIL_STEP_IF(clock_gettime(wait_clock, &ended) < 0, "clock_gettime ended");
  // 0: the budget ran out with the descriptor never reported.
  if (ready != 1) {
    std::printf("FAIL pidfd: ended ready=%d\n", ready);
    return 1;
  }
  if ((watched.revents & POLLIN) == 0) {
    std::printf("FAIL pidfd: ended revents=0x%08X\n", static_cast<unsigned>(watched.revents));
    return 1;
  }
  // The child ended a moment into the wait: a wait that ends only with its
  // timeout was not woken by that end.
  if (milliseconds_between(started, ended) >= exit_budget_ms) {
    std::printf("FAIL pidfd: ended woke at timeout ms=%lld\n",
                milliseconds_between(started, ended));
    return 1;
  }

  // A record that waitid leaves unwritten keeps these zeros and cannot pass.
  // The peek names the child: an ended child that the program before our
  // exec left us is no news of this one.
  siginfo_t record;
  std::memset(&record, 0, sizeof record);
  FAIL_STEP_IF(waitid(P_PID, static_cast<id_t>(child), &record, peek_options) < 0, "waitid peek");
  if (record.si_pid != child) {
    std::printf("FAIL pidfd: peek si_pid=%d\n", static_cast<int>(record.si_pid));
    return 1;
  }
  if (record.si_code != CLD_EXITED) {
    std::printf("FAIL pidfd: peek si_code=%d\n", record.si_code);
    return 1;
  }
  if (record.si_status != child_exit_code) {
    std::printf("FAIL pidfd: peek si_status=%d\n", record.si_status);
    return 1;
  }
  std::memset(&record, 0, sizeof record);
  FAIL_STEP_IF(waitid(P_PIDFD, static_cast<id_t>(pidfd), &record, reap_options) < 0,
               "waitid pidfd");
  if (record.si_pid != child) {
    std::printf("FAIL pidfd: si_pid=%d\n", static_cast<int>(record.si_pid));
    return 1;
  }
  if (record.si_code != CLD_EXITED) {
    std::printf("FAIL pidfd: si_code=%d\n", record.si_code);
    return 1;
  }
  if (record.si_status != child_exit_code) {
    std::printf("FAIL pidfd: si_status=%d\n", record.si_status);
    return 1;
  }
  // Reaped: its number is the call's only when it failed.
  FAIL_STEP_IF(
      waitid(P_PIDFD, static_cast<id_t>(pidfd), &record, reap_options) == 0 || errno != ECHILD,
      "waitid again");

  // A process library learns of a child it killed from its descriptor,
  // and must be told of the signal, not of an exit code.
  int hold[2];
  FAIL_STEP_IF(pipe(hold) < 0, "pipe killed");
  const pid_t killed = fork();
  FAIL_STEP_IF(killed < 0, "fork killed");
  if (killed == 0) {
    run_held_child(hold);
  }
  FAIL_STEP_IF(close(hold[read_end]) < 0, "close killed read");
  const int killed_pidfd = static_cast<int>(syscall(pidfd_open_call, killed, 0));
  FAIL_STEP_IF(killed_pidfd < 0, "pidfd_open killed");
  FAIL_STEP_IF(kill(killed, kill_signal) < 0, "kill");
  pollfd watched_killed = {.fd = killed_pidfd, .events = watched_events, .revents = 0};
  ready = poll(&watched_killed, 1, exit_budget_ms);
  FAIL_STEP_IF(ready < 0, "poll killed");
  if (ready != 1) {
    std::printf("FAIL pidfd: killed ready=%d\n", ready);
    return 1;
  }
  std::memset(&record, 0, sizeof record);
  FAIL_STEP_IF(waitid(P_PIDFD, static_cast<id_t>(killed_pidfd), &record, reap_options) < 0,
               "waitid killed");
  if (record.si_pid != killed) {
    std::printf("FAIL pidfd: killed si_pid=%d\n", static_cast<int>(record.si_pid));
    return 1;
  }
  if (record.si_code != CLD_KILLED) {
    std::printf("FAIL pidfd: killed si_code=%d\n", record.si_code);
    return 1;
  }
  if (record.si_status != kill_signal) {
    std::printf("FAIL pidfd: killed si_status=%d\n", record.si_status);
    return 1;
  }
  FAIL_STEP_IF(close(killed_pidfd) < 0, "close killed pidfd");
  FAIL_STEP_IF(close(hold[write_end]) < 0, "close killed hold");

  FAIL_STEP_IF(close(pidfd) < 0, "close pidfd");
  FAIL_STEP_IF(close(release[write_end]) < 0, "close release");
  std::puts("PASS pidfd");
  return 0;
}
