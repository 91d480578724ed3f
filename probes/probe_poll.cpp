// The wake-up of an event loop that polls an event counter: a counter that
// nothing has raised is not ready; once a forked child adds 1 it is reported
// readable by poll and by ppoll; one read into a 16-byte buffer, as event
// loops read, takes exactly the 8-byte count; and then it is not ready any
// more. Every wait is bounded, so a counter that is never reported gives
// its line instead of a hang.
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

extern const char facility_tag[] = "poll";

namespace {

constexpr unsigned initial_count = 0;
constexpr int counter_flags = EFD_NONBLOCK | EFD_CLOEXEC;
constexpr unsigned long long child_increment = 1;
constexpr ssize_t count_size = 8;
// Wider than the count: a counter gives 8 bytes whatever the buffer.
constexpr size_t read_buffer_size = 16;
constexpr short watched_events = POLLIN;
constexpr nfds_t watched_count = 1;
constexpr int no_wait = 0;
// Each wait for the child's wake-up, so that both together stay within a
// second.
constexpr int wake_budget_ms = 500;
constexpr timespec wake_budget = {.tv_sec = 0, .tv_nsec = wake_budget_ms * 1000000L};
constexpr int wait_options = 0;

static_assert(sizeof(unsigned long long) == count_size);

enum child_exit_code : int { child_added = 0, child_write_failed = 1 };

// The child's whole script: raise the counter it inherited and end.
[[noreturn]] void run_child(int counter) {
  const unsigned long long increment = child_increment;
  std::_Exit(write(counter, &increment, count_size) == count_size ? child_added
                                                                  : child_write_failed);
}

}  // namespace

int main() {
  const int counter = eventfd(initial_count, counter_flags);
  if (counter < 0) {
    fail_step("eventfd");
    return 1;
  }
  pollfd watched = {.fd = counter, .events = watched_events, .revents = 0};
  int ready = poll(&watched, watched_count, no_wait);
  if (ready < 0) {
    fail_step("poll before");
    return 1;
  }
  if (ready != 0) {
    std::printf("FAIL poll: ready before=%d\n", ready);
    return 1;
  }

  const pid_t child = fork();
  if (child < 0) {
    fail_step("fork");
    return 1;
  }
  if (child == 0) {
    run_child(counter);
  }

  watched.revents = 0;
  ready = poll(&watched, watched_count, wake_budget_ms);
  if (ready < 0) {
    fail_step("poll");
    return 1;
  }
  // 0: the budget ran out with the counter never reported.
  if (ready != 1) {
    std::printf("FAIL poll: poll ready=%d\n", ready);
    return 1;
  }
  if ((watched.revents & POLLIN) == 0) {
    std::printf("FAIL poll: poll revents=0x%08X\n", static_cast<unsigned>(watched.revents));
    return 1;
  }
  // Not read yet, so still ready.
  watched.revents = 0;
  ready = ppoll(&watched, watched_count, &wake_budget, nullptr);
  if (ready < 0) {
    fail_step("ppoll");
    return 1;
  }
  if (ready != 1) {
    std::printf("FAIL poll: ppoll ready=%d\n", ready);
    return 1;
  }
  if ((watched.revents & POLLIN) == 0) {
    std::printf("FAIL poll: ppoll revents=0x%08X\n", static_cast<unsigned>(watched.revents));
    return 1;
  }

  unsigned char buffer[read_buffer_size] = {};
  if (read(counter, buffer, read_buffer_size) != count_size) {
    fail_step("read");
    return 1;
  }
  unsigned long long count = 0;
  std::memcpy(&count, buffer, count_size);
  if (count != child_increment) {
    std::printf("FAIL poll: read value=%llu\n", count);
    return 1;
  }
  watched.revents = 0;
  ready = poll(&watched, watched_count, no_wait);
  if (ready < 0) {
    fail_step("poll after");
    return 1;
  }
  if (ready != 0) {
    std::printf("FAIL poll: ready after=%d\n", ready);
    return 1;
  }

  // The child's write was its last step, and the counter showed it: the
  // wait cannot block for long.
  int wait_status = 0;
  if (waitpid(child, &wait_status, wait_options) < 0) {
    fail_step("waitpid");
    return 1;
  }
  if (!exited_cleanly(wait_status)) {
    std::printf("FAIL poll: child status=%d\n", wait_status);
    return 1;
  }
  if (close(counter) < 0) {
    fail_step("close");
    return 1;
  }
  std::puts("PASS poll");
  return 0;
}
