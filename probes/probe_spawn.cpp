// Starting a child as process libraries start a program: a close-on-exec
// pipe to hear from the child, and in the child, before it would exec,
// every descriptor above that pipe closed with one close_range up to the
// highest descriptor number there can be. The child tells the parent
// through the pipe how far it came, a failed call's error number with it,
// as GLib's and Python's spawns report a failed exec. It starts a moment
// after its fork, by which time the parent waits for the report, a wait
// the report must wake well before its bound; the parent then reaps the
// child and reads the pipe's end.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "probe_contract.h"
#include "probe_time.h"

extern const char facility_tag[] = "spawn";

namespace {

// The raw call: the C libraries' wrappers are younger than the rest of
// what the probes call, and not in every one.
constexpr long close_range_call = SYS_close_range;
// The highest number a descriptor range can name, as process libraries
// pass it to mean "and everything above".
constexpr unsigned every_descriptor_above = ~0U;
constexpr int report_budget_ms = 1000;
// How long the child sleeps before it starts.
constexpr timespec start_delay = {.tv_sec = 0, .tv_nsec = 50000000L};
constexpr clockid_t wait_clock = CLOCK_MONOTONIC;
constexpr short watched_events = POLLIN;

// How far the child came: the step it stopped at, and the error number or
// the descriptor flags it saw there.
enum child_step : int {
  child_close_failed = 1,
  child_descriptor_kept = 2,
  child_check_failed = 3,
  child_done = 4,
};

struct child_report {
  int step;
  int value;
};

[[noreturn]] void report_and_exit(int report_fd, child_step step, int value) {
  const child_report report = {.step = step, .value = value};
  const bool sent = write(report_fd, &report, sizeof report) == sizeof report;
  std::_Exit(sent ? EXIT_SUCCESS : EXIT_FAILURE);
}

// The child's whole script, silent. `inherited` were made without
// close-on-exec, the lowest descriptors above the report pipe.
[[noreturn]] void run_child(int report_fd, const int (&inherited)[2]) {
  nanosleep(&start_delay, nullptr);
  // syscall reads each argument as a long.
  const long first = inherited[read_end];
  const long last = every_descriptor_above;
  if (syscall(close_range_call, first, last, 0L) < 0) {
    report_and_exit(report_fd, child_close_failed, errno);
  }
  for (const int descriptor : inherited) {
    const int flags = fcntl(descriptor, F_GETFD);
    if (flags >= 0) {
      report_and_exit(report_fd, child_descriptor_kept, flags);
    }
    if (errno != EBADF) {
      report_and_exit(report_fd, child_check_failed, errno);
    }
  }
  // The report pipe, below the range, is still open for the last report.
  report_and_exit(report_fd, child_done, 0);
}

}  // namespace

int main() {
  int report[2];
  FAIL_STEP_IF(pipe2(report, O_CLOEXEC) < 0, "pipe2");
  for (const int descriptor : report) {
    const int flags = fcntl(descriptor, F_GETFD);
    FAIL_STEP_IF(flags < 0, "fcntl report");
    // Where it is kept across exec, a library waiting for the pipe's end
    // waits until the program it started exits.
    if ((flags & FD_CLOEXEC) == 0) {
      std::printf("FAIL spawn: report not close-on-exec flags=0x%08X\n",
                  static_cast<unsigned>(flags));
      return 1;
    }
  }
  // Made after the report pipe, so numbered above both its ends.
  int inherited[2];
  FAIL_STEP_IF(pipe(inherited) < 0, "pipe");
  const pid_t child = fork();
  FAIL_STEP_IF(child < 0, "fork");
  if (child == 0) {
    run_child(report[write_end], inherited);
  }

  FAIL_STEP_IF(close(report[write_end]) < 0, "close report write");
  FAIL_STEP_IF(close(inherited[read_end]) < 0 || close(inherited[write_end]) < 0,
               "close inherited");
  timespec started;
  FAIL_STEP_IF(clock_gettime(wait_clock, &started) < 0, "clock_gettime report");
  pollfd watched = {.fd = report[read_end], .events = watched_events, .revents = 0};
  const int ready = poll(&watched, 1, report_budget_ms);
  FAIL_STEP_IF(ready < 0, "poll report");
  timespec ended;
  FAIL_STEP_IF(clock_gettime(wait_clock, &ended) < 0, "clock_gettime report");
  if (ready != 1) {
    // A child that never reports is stopped, so that nothing outlives the
    // probe.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::printf("FAIL spawn: report ready=%d\n", ready);
    return 1;
  }
  // The report came a moment into the wait: a wait that ends only with its
  // timeout was not woken by it.
  if (milliseconds_between(started, ended) >= report_budget_ms) {
    std::printf("FAIL spawn: report woke at timeout ms=%lld\n",
                milliseconds_between(started, ended));
    return 1;
  }
  child_report received = {};
  const ssize_t got = read(report[read_end], &received, sizeof received);
  FAIL_STEP_IF(got < 0, "read report");
  if (got != sizeof received) {
    std::printf("FAIL spawn: report read=%zd\n", got);
    return 1;
  }
  // The child's error numbers, printed as its calls left them.
  if (received.step == child_close_failed) {
    std::printf("FAIL spawn: close_range (errno=%d)\n", received.value);
    return 1;
  }
  if (received.step == child_descriptor_kept) {
    std::printf("FAIL spawn: closed flags=0x%08X\n", static_cast<unsigned>(received.value));
    return 1;
  }
  if (received.step == child_check_failed) {
    std::printf("FAIL spawn: fcntl closed (errno=%d)\n", received.value);
    return 1;
  }
  if (received.step != child_done) {
    std::printf("FAIL spawn: report step=%d\n", received.step);
    return 1;
  }
  // The report came last: the child is exiting, and the wait is short.
  int wait_status = 0;
  FAIL_STEP_IF(waitpid(child, &wait_status, 0) < 0, "waitpid");
  if (!exited_cleanly(wait_status)) {
    std::printf("FAIL spawn: child status=%d\n", wait_status);
    return 1;
  }
  // Closed in the child at its exit and here: the pipe has ended.
  const ssize_t end_read = read(report[read_end], &received, sizeof received);
  FAIL_STEP_IF(end_read < 0, "read end");
  if (end_read != 0) {
    std::printf("FAIL spawn: end read=%zd\n", end_read);
    return 1;
  }
  FAIL_STEP_IF(close(report[read_end]) < 0, "close report read");
  std::puts("PASS spawn");
  return 0;
}
