// The event counter, timer descriptors, sleeps and clock readings.
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "fault_shim.h"

using namespace shim;

extern "C" {

int eventfd(unsigned count, int flags) noexcept {
  static constinit next_function<int (*)(unsigned, int)> real_eventfd{"eventfd"};
  const rule* fault = take_fault(fn_eventfd, {.flags = flags});
  // The lambda takes the flags make_descriptor settles on, while the starting count goes through
  // as given.
  const int result = make_descriptor(fault, kind_eventfd, flags,
                                     [&](int applied) { return real_eventfd(count, applied); });
  record(fn_eventfd, " count=%u flags=0x%x result=%d", count, flags, result);
  return result;
}

// libc's own, whose read and write the shim cannot see: a call of its own.
int eventfd_read(int fd, eventfd_t* value) {
  static constinit next_function<int (*)(int, eventfd_t*)> real_eventfd_read{"eventfd_read"};
  static constinit next_function<ssize_t (*)(int, const void*, size_t)> real_write{"write"};
  const rule* fault = take_fault(fn_eventfd_read, {.kinds = kinds_of(fd)});
  // Runs before the rule's action is looked at, so it happens for a forged or failed read too.
  forget_reported(fd);
  int result = 0;
  // The value is made up and the counter left alone: the call neither blocks nor resets anything,
  // and reports success.
  if (fault != nullptr && fault->action == act_value) {
    *value = static_cast<eventfd_t>(fault->argument);
  } else {
    result = with_fault<int>(fault, [&] { return real_eventfd_read(fd, value); });
    // Adding back what was read undoes the reset. A counter of 3 reads as 3 and drops to 0, and
    // the write brings it to 3 again, so the descriptor is still readable. With EFD_SEMAPHORE, the
    // 1 taken is the 1 returned.
    if (result == 0 && fault != nullptr && fault->action == act_no_reset) {
      // The extra write may set errno, which the caller would otherwise see after a successful
      // read.
      const int read_errno = errno;
      real_write(fd, value, sizeof *value);
      errno = read_errno;
    }
  }
  // *value is read only on success, as a failed read need not have stored anything; 0 is recorded
  // instead.
  record(fn_eventfd_read, " fd=%d value=%llu result=%d", fd,
         result == 0 ? static_cast<unsigned long long>(*value) : 0ULL, result);
  return result;
}

int eventfd_write(int fd, eventfd_t value) {
  static constinit next_function<int (*)(int, eventfd_t)> real_eventfd_write{"eventfd_write"};
  const rule* fault = take_fault(fn_eventfd_write, {.kinds = kinds_of(fd)});
  forget_reported(fd);
  const int result = with_fault<int>(fault, [&] { return real_eventfd_write(fd, value); });
  record(fn_eventfd_write, " fd=%d value=%llu result=%d", fd,
         static_cast<unsigned long long>(value), result);
  return result;
}

int timerfd_create(clockid_t clock, int flags) noexcept {
  static constinit next_function<int (*)(clockid_t, int)> real_timerfd_create{"timerfd_create"};
  const rule* fault = take_fault(fn_timerfd_create, {.flags = flags});
  clockid_t made_on = clock;
  if (fault != nullptr && fault->action == act_other_clock) {
    // CLOCK_MONOTONIC becomes CLOCK_REALTIME, and any other clock, CLOCK_BOOTTIME included,
    // becomes CLOCK_MONOTONIC. The record still names the clock asked for.
    made_on = clock == CLOCK_MONOTONIC ? CLOCK_REALTIME : CLOCK_MONOTONIC;
  }
  const int result = make_descriptor(fault, kind_timerfd, flags, [&](int applied) {
    return real_timerfd_create(made_on, applied);
  });
  record(fn_timerfd_create, " clock=%d flags=0x%x result=%d", static_cast<int>(clock), flags,
         result);
  return result;
}

int timerfd_gettime(int fd, itimerspec* value) noexcept {
  static constinit next_function<int (*)(int, itimerspec*)> real_timerfd_gettime{"timerfd_gettime"};
  const rule* fault = take_fault(fn_timerfd_gettime, {.kinds = kinds_of(fd)});
  const int result = with_fault<int>(fault, [&] { return real_timerfd_gettime(fd, value); });
  // A failed call leaves *value unset, so zeros stand in. The nanoseconds are padded to nine
  // digits: 5 ms prints as 0.005000000.
  record(fn_timerfd_gettime, " fd=%d value=%lld.%09ld result=%d", fd,
         result < 0 ? 0LL : static_cast<long long>(value->it_value.tv_sec),
         result < 0 ? 0L : value->it_value.tv_nsec, result);
  return result;
}

int timerfd_settime(int fd, int flags, const itimerspec* value, itimerspec* old_value) noexcept {
  static constinit next_function<int (*)(int, int, const itimerspec*, itimerspec*)>
      real_timerfd_settime{"timerfd_settime"};
  // Its own look at the timer is none of the caller's calls.
  static constinit next_function<int (*)(int, itimerspec*)> real_timerfd_gettime{"timerfd_gettime"};
  const rule* fault = take_fault(fn_timerfd_settime, {.kinds = kinds_of(fd), .flags = flags});
  forget_reported(fd);
  int result = -1;
  itimerspec current{};
  // The timer keeps its old setting, and result keeps the -1 it started with.
  if (fault != nullptr && fault->action == act_reject) {
    errno = EINVAL;
  } else if (fault != nullptr && fault->action == act_keep_armed &&
             real_timerfd_gettime(fd, &current) == 0 &&
             (current.it_value.tv_sec != 0 || current.it_value.tv_nsec != 0)) {
    // The timer is running and stays as it was, even if the caller meant to disarm it; the old
    // value is filled in as a real call would. A disarmed timer, or a failed look at it, goes to
    // the real call below instead, so a first arming still works.
    if (old_value != nullptr) {
      *old_value = current;
    }
    result = 0;
  } else {
    // An absolute time taken as relative: the clock's reading from its
    // start, which is later than meant by as long as the clock has run.
    const int given_flags =
        fault != nullptr && fault->action == act_relative ? flags & ~TFD_TIMER_ABSTIME : flags;
    // With the clock at 1000 s, an absolute 1000.5 s is due in half a second; without
    // TFD_TIMER_ABSTIME it is due in 1000.5 s.
    result = with_fault<int>(
        fault, [&] { return real_timerfd_settime(fd, given_flags, value, old_value); });
  }
  // Shows the caller's flags, not given_flags, so a dropped TFD_TIMER_ABSTIME does not show here.
  record(fn_timerfd_settime,
         " fd=%d flags=%d value=%lld.%09ld interval=%lld.%09ld old=%s result=%d", fd, flags,
         static_cast<long long>(value->it_value.tv_sec), value->it_value.tv_nsec,
         static_cast<long long>(value->it_interval.tv_sec), value->it_interval.tv_nsec,
         old_value == nullptr ? "null" : "given", result);
  return result;
}

int nanosleep(const timespec* request, timespec* remainder) {
  static constinit next_function<int (*)(const timespec*, timespec*)> real_nanosleep{"nanosleep"};
  const rule* fault = take_fault(fn_nanosleep);
  const int result = with_fault<int>(fault, [&] { return real_nanosleep(request, remainder); });
  // "given" says only that the caller passed a place for the remainder; the real call fills it
  // when a signal cuts the sleep short.
  record(fn_nanosleep, " request=%lld.%09ld remainder=%s result=%d",
         static_cast<long long>(request->tv_sec), request->tv_nsec,
         remainder == nullptr ? "null" : "given", result);
  return result;
}

int clock_gettime(clockid_t clock, timespec* now) noexcept {
  static constinit next_function<int (*)(clockid_t, timespec*)> real_clock_gettime{"clock_gettime"};
  const rule* fault = take_fault(fn_clock_gettime);
  const int result = with_fault<int>(fault, [&] { return real_clock_gettime(clock, now); });
  // The time read is left out of the record, which holds only the clock and the result.
  record(fn_clock_gettime, " clock=%d result=%d", static_cast<int>(clock), result);
  return result;
}

}  // extern "C"
