// The wake-up of an event loop that polls an event counter: a counter made
// non-blocking and close-on-exec is so, as fcntl sees it, and one that
// nothing has raised is not ready. A forked child raises it by 1 a moment
// after each word from the parent, so that the count arrives while the
// parent is already waiting: poll must be woken by it, well before its own
// timeout; the count not yet read is reported again by ppoll; one read into
// a 16-byte buffer, as event loops read, takes exactly the 8-byte count;
// and then it is not ready any more. The child's second raise must wake a
// waiting ppoll in turn, and once that count is read a ppoll waits out its
// whole timeout. Every wait is bounded, so a counter that is never reported
// gives its line instead of a hang.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "probe_contract.h"
#include "probe_time.h"

extern const char facility_tag[] = "poll";

namespace {

constexpr int counter_flags = EFD_NONBLOCK | EFD_CLOEXEC;
constexpr unsigned long long child_increment = 1;
// Wider than the count: a counter gives 8 bytes whatever the buffer.
constexpr size_t read_buffer_size = 16;
constexpr short watched_events = POLLIN;
// How long the child waits after the parent's word before it raises the
// counter, by which time the parent is waiting for it.
constexpr timespec raise_delay = {.tv_sec = 0, .tv_nsec = 50000000L};
// Each wait for the child's wake-up. A wait that runs out ends the probe,
// so that the whole run stays within a second.
constexpr int wake_budget_ms = 500;
constexpr timespec wake_budget = {.tv_sec = 0, .tv_nsec = wake_budget_ms * 1000000L};
// The wait with nothing to come, which must last its whole timeout.
constexpr int idle_timeout_ms = 50;
constexpr timespec idle_timeout = {.tv_sec = 0, .tv_nsec = idle_timeout_ms * 1000000L};
constexpr clockid_t wait_clock = CLOCK_MONOTONIC;
constexpr char raise_word = 'R';

enum child_exit_code : int {
  child_raised = 0,
  child_write_failed = 1,
  child_word_read_failed = 2,
};

// The child's whole script: for each word from the parent, wait a moment
// and raise the counter it inherited; end where the parent closes its end
// of the pipe, which a parent that ends first closes too.
[[noreturn]] void run_child(int counter, const int (&parent_to_child)[2]) {
  close(parent_to_child[write_end]);
  while (true) {
    char word = 0;
    const ssize_t got = read(parent_to_child[read_end], &word, sizeof word);
    if (got == 0) {
      std::_Exit(child_raised);
    }
    if (got != sizeof word) {
      std::_Exit(child_word_read_failed);
    }
    nanosleep(&raise_delay, nullptr);
    const unsigned long long increment = child_increment;
    if (write(counter, &increment, sizeof increment) != sizeof increment) {
      std::_Exit(child_write_failed);
    }
  }
}

}  // namespace

int main() {
  const int counter = eventfd(0, counter_flags);
  FAIL_STEP_IF(counter < 0, "eventfd");
  // Event loops count on both: a read of a drained counter that blocked
  // would stop the loop, and a counter kept across exec would leak into
  // every child the program runs.
  const int status_flags = fcntl(counter, F_GETFL);
  FAIL_STEP_IF(status_flags < 0, "fcntl F_GETFL");
  if ((status_flags & O_NONBLOCK) == 0) {
    std::printf("FAIL poll: not non-blocking flags=0x%08X\n", static_cast<unsigned>(status_flags));
    return 1;
  }
  const int descriptor_flags = fcntl(counter, F_GETFD);
  FAIL_STEP_IF(descriptor_flags < 0, "fcntl F_GETFD");
  if ((descriptor_flags & FD_CLOEXEC) == 0) {
    std::printf("FAIL poll: not close-on-exec flags=0x%08X\n",
                static_cast<unsigned>(descriptor_flags));
    return 1;
  }
  pollfd watched = {.fd = counter, .events = watched_events, .revents = 0};
  int ready = poll(&watched, 1, 0);
  FAIL_STEP_IF(ready < 0, "poll before");
  if (ready != 0) {
    std::printf("FAIL poll: ready before=%d\n", ready);
    return 1;
  }

  int parent_to_child[2];
  FAIL_STEP_IF(pipe(parent_to_child) < 0, "pipe");
  const pid_t child = fork();
  FAIL_STEP_IF(child < 0, "fork");
  if (child == 0) {
    run_child(counter, parent_to_child);
  }

  const char word = raise_word;
  FAIL_STEP_IF(write(parent_to_child[write_end], &word, sizeof word) != sizeof word,
               "write first word");
  timespec started;
  FAIL_STEP_IF(clock_gettime(wait_clock, &started) < 0, "clock_gettime poll");
  watched.revents = 0;
  ready = poll(&watched, 1, wake_budget_ms);
  FAIL_STEP_IF(ready < 0, "poll");
  timespec ended;
  FAIL_STEP_IF(clock_gettime(wait_clock, &ended) < 0, "clock_gettime poll");
  // 0: the budget ran out with the counter never reported.
  if (ready != 1) {
    std::printf("FAIL poll: poll ready=%d\n", ready);
    return 1;
  }
  if ((watched.revents & POLLIN) == 0) {
    std::printf("FAIL poll: poll revents=0x%08X\n", static_cast<unsigned>(watched.revents));
    return 1;
  }
  // The count came a moment into the wait: one that ends only with its
  // timeout was not woken by it.
  if (milliseconds_between(started, ended) >= wake_budget_ms) {
    std::printf("FAIL poll: poll woke at timeout ms=%lld\n", milliseconds_between(started, ended));
    return 1;
  }
  // Not read yet, so still ready.
  watched.revents = 0;
  ready = ppoll(&watched, 1, &wake_budget, nullptr);
  FAIL_STEP_IF(ready < 0, "ppoll");
  if (ready != 1) {
    std::printf("FAIL poll: ppoll ready=%d\n", ready);
    return 1;
  }
  if ((watched.revents & POLLIN) == 0) {
    std::printf("FAIL poll: ppoll revents=0x%08X\n", static_cast<unsigned>(watched.revents));
    return 1;
  }

  unsigned long long count = 0;
  unsigned char buffer[read_buffer_size] = {};
  FAIL_STEP_IF(read(counter, buffer, sizeof buffer) != sizeof count, "read");
  std::memcpy(&count, buffer, sizeof count);
  if (count != child_increment) {
    std::printf("FAIL poll: read value=%llu\n", count);
    return 1;
  }
  watched.revents = 0;
  ready = poll(&watched, 1, 0);
  FAIL_STEP_IF(ready < 0, "poll after");
  if (ready != 0) {
    std::printf("FAIL poll: ready after=%d\n", ready);
    return 1;
  }

  FAIL_STEP_IF(write(parent_to_child[write_end], &word, sizeof word) != sizeof word,
               "write second word");
  FAIL_STEP_IF(clock_gettime(wait_clock, &started) < 0, "clock_gettime ppoll wake");
  watched.revents = 0;
  ready = ppoll(&watched, 1, &wake_budget, nullptr);
  FAIL_STEP_IF(ready < 0, "ppoll wake");
  FAIL_STEP_IF(clock_gettime(wait_clock, &ended) < 0, "clock_gettime ppoll wake");
  if (ready != 1) {
    std::printf("FAIL poll: ppoll wake ready=%d\n", ready);
    return 1;
  }
  if ((watched.revents & POLLIN) == 0) {
    std::printf("FAIL poll: ppoll wake revents=0x%08X\n", static_cast<unsigned>(watched.revents));
    return 1;
  }
  if (milliseconds_between(started, ended) >= wake_budget_ms) {
    std::printf("FAIL poll: ppoll woke at timeout ms=%lld\n", milliseconds_between(started, ended));
    return 1;
  }
  // A buffer of its own: a read that moved nothing must not show the first
  // count.
  unsigned char wake_buffer[read_buffer_size] = {};
  FAIL_STEP_IF(read(counter, wake_buffer, sizeof wake_buffer) != sizeof count, "read wake");
  std::memcpy(&count, wake_buffer, sizeof count);
  if (count != child_increment) {
    std::printf("FAIL poll: wake read value=%llu\n", count);
    return 1;
  }

  // Nothing more comes: the wait lasts its whole timeout, and reports
  // nothing.
  FAIL_STEP_IF(clock_gettime(wait_clock, &started) < 0, "clock_gettime ppoll idle");
  watched.revents = 0;
  ready = ppoll(&watched, 1, &idle_timeout, nullptr);
  FAIL_STEP_IF(ready < 0, "ppoll idle");
  FAIL_STEP_IF(clock_gettime(wait_clock, &ended) < 0, "clock_gettime ppoll idle");
  if (ready != 0) {
    std::printf("FAIL poll: ppoll idle ready=%d\n", ready);
    return 1;
  }
  if (milliseconds_between(started, ended) < idle_timeout_ms) {
    std::printf("FAIL poll: ppoll idle timed out after ms=%lld\n",
                milliseconds_between(started, ended));
    return 1;
  }

  // The child ends at the end of the pipe, having made its last write; the
  // parent kept a read end open until now, so that its words to a child
  // that ended early go into the pipe instead of raising SIGPIPE.
  FAIL_STEP_IF(close(parent_to_child[write_end]) < 0, "close pipe");
  int wait_status = 0;
  FAIL_STEP_IF(waitpid(child, &wait_status, 0) < 0, "waitpid");
  if (!exited_cleanly(wait_status)) {
    std::printf("FAIL poll: child status=%d\n", wait_status);
    return 1;
  }
  FAIL_STEP_IF(close(parent_to_child[read_end]) < 0, "close pipe");
  FAIL_STEP_IF(close(counter) < 0, "close");
  std::puts("PASS poll");
  return 0;
}
