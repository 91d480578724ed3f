// The timer descriptor on the monotonic clock: a one-shot 100 ms timer,
// polled through its non-blocking descriptor every 20 ms until a read
// delivers a non-zero expiration count. The poll budget bounds the loop: 50
// reads and 50 sleeps, then the probe gives up.
#include <sys/timerfd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "probe_contract.h"
#include "probe_time.h"

extern const char facility_tag[] = "timerfd";

namespace {

constexpr clockid_t timer_clock = CLOCK_MONOTONIC;
constexpr int create_flags = TFD_NONBLOCK;
constexpr itimerspec one_shot{
    .it_interval = {.tv_sec = 0, .tv_nsec = 0},
    .it_value = {.tv_sec = 0, .tv_nsec = 100 * nanoseconds_per_millisecond}};
constexpr timespec poll_delay{.tv_sec = 0, .tv_nsec = 20 * nanoseconds_per_millisecond};
constexpr int poll_budget = 50;

}  // namespace

int main() {
  const int timer = timerfd_create(timer_clock, create_flags);
  FAIL_STEP_IF(timer < 0, "timerfd_create");
  FAIL_STEP_IF(
      timerfd_settime(timer, 0 /* relative to the moment of arming */, &one_shot, nullptr) < 0,
      "timerfd_settime");

  // Reads and sleeps alternate, beginning with a read; only a read that
  // would block is tried again, and the last sleep is never followed by a
  // read.
  unsigned long long expirations = 0;
  int polls_left = poll_budget;
  while (true) {
    const ssize_t got = read(timer, &expirations, sizeof expirations);
    if (got == sizeof expirations) {
      break;
    }
    FAIL_STEP_IF(got >= 0 || errno != EAGAIN, "read");
    // An interrupted sleep counts as a full one.
    nanosleep(&poll_delay, nullptr);
    if (--polls_left == 0) {
      std::puts("FAIL timerfd: timeout waiting for expiration");
      return 1;
    }
  }
  if (expirations == 0) {
    std::printf("FAIL timerfd: expirations=%llu\n", expirations);
    return 1;
  }

  FAIL_STEP_IF(close(timer) < 0, "close");
  std::puts("PASS timerfd");
  return 0;
}
