// The event counter, timer descriptors and sleeps.
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>

#include "fault_shim.h"

using namespace shim;

extern "C" {

int eventfd(unsigned count, int flags) noexcept {
  static auto real_eventfd = real<int (*)(unsigned, int)>("eventfd");
  const rule* fault = take_fault(fn_eventfd);
  // A fail-after rule leaves the new descriptor open in the process, though the caller only sees
  // -1.
  const int result = with_fault<int>(fault, [&] { return real_eventfd(count, flags); });
  record(fn_eventfd, " count=%u flags=0x%x result=%d", count, flags, result);
  return result;
}

int timerfd_create(clockid_t clock, int flags) noexcept {
  static auto real_timerfd_create = real<int (*)(clockid_t, int)>("timerfd_create");
  const rule* fault = take_fault(fn_timerfd_create);
  const int result = with_fault<int>(fault, [&] { return real_timerfd_create(clock, flags); });
  record(fn_timerfd_create, " clock=%d flags=0x%x result=%d", static_cast<int>(clock), flags,
         result);
  return result;
}

int timerfd_settime(int fd, int flags, const itimerspec* value, itimerspec* old_value) noexcept {
  static auto real_timerfd_settime =
      real<int (*)(int, int, const itimerspec*, itimerspec*)>("timerfd_settime");
  const rule* fault = take_fault(fn_timerfd_settime);
  const int result =
      with_fault<int>(fault, [&] { return real_timerfd_settime(fd, flags, value, old_value); });
  // The nanoseconds are padded to nine digits, so 1 s and 5000000 ns is recorded as 1.005000000
  // and the digits after the point can be read back as a count. The record reads through `value`,
  // which must not be null; of `old_value` it tells only whether one was given.
  record(fn_timerfd_settime,
         " fd=%d flags=%d value=%lld.%09ld interval=%lld.%09ld old=%s result=%d", fd, flags,
         static_cast<long long>(value->it_value.tv_sec), value->it_value.tv_nsec,
         static_cast<long long>(value->it_interval.tv_sec), value->it_interval.tv_nsec,
         old_value == nullptr ? "null" : "given", result);
  return result;
}

int nanosleep(const timespec* request, timespec* remainder) {
  static auto real_nanosleep = real<int (*)(const timespec*, timespec*)>("nanosleep");
  const rule* fault = take_fault(fn_nanosleep);
  // A fail rule returns at once without sleeping. A fail-after rule sleeps first and then reports
  // the error, so the two differ in the time the caller loses.
  const int result = with_fault<int>(fault, [&] { return real_nanosleep(request, remainder); });
  // Only whether a remainder was asked for is recorded, not what it holds.
  record(fn_nanosleep, " request=%lld.%09ld remainder=%s result=%d",
         static_cast<long long>(request->tv_sec), request->tv_nsec,
         remainder == nullptr ? "null" : "given", result);
  return result;
}

}  // extern "C"
