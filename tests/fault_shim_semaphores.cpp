// The named-semaphore calls.
#include <fcntl.h>
#include <semaphore.h>

#include <cstdarg>

#include "fault_shim.h"

using namespace shim;

namespace {

// Carries a call that takes only the handle from rule to record. The handle's kinds are looked up
// before the call runs, which matters for sem_close: its call forgets the handle.
template <typename Call>
int simple_call(function_id function, Call&& call, sem_t* handle) {
  const rule* fault = take_fault(function, {.kinds = kinds_of_semaphore(handle)});
  const int result = with_fault<int>(fault, [&] { return call(handle); });
  record(function, " result=%d", result);
  return result;
}

}  // namespace

extern "C" {

sem_t* sem_open(const char* name, int oflag, ...) noexcept {
  static constinit next_function<sem_t* (*)(const char*, int, ...)> real_sem_open{"sem_open"};
  mode_t mode = 0;
  unsigned value = 0;
  // The mode and the value are passed only together with O_CREAT. Reading them without it would
  // take arguments that were never given, so the same test also chooses how the real call is made
  // and what is recorded.
  if ((oflag & O_CREAT) != 0) {
    va_list extra;
    va_start(extra, oflag);
    mode = va_arg(extra, mode_t);
    value = va_arg(extra, unsigned);
    va_end(extra);
  }
  const rule* fault = take_fault(fn_sem_open);
  sem_t* result = SEM_FAILED;
  // sem_open reports failure by SEM_FAILED, not by an int of -1, so with_fault is not used, and
  // only a fail rule changes the outcome here.
  if (fault != nullptr && fault->action == act_fail) {
    errno = static_cast<int>(fault->argument);
  } else if ((oflag & O_CREAT) != 0) {
    result = real_sem_open(name, oflag, mode, value);
  } else {
    result = real_sem_open(name, oflag);
  }
  if (result != SEM_FAILED) {
    learn_semaphore(result);
  }
  // The handle is an address that can differ from run to run, so the record says only whether
  // there was one.
  const char* outcome = result == SEM_FAILED ? "SEM_FAILED" : "handle";
  if ((oflag & O_CREAT) != 0) {
    record(fn_sem_open, " name=%s oflag=0x%x mode=0%o value=%u result=%s", name, oflag, mode, value,
           outcome);
  } else {
    record(fn_sem_open, " name=%s oflag=0x%x result=%s", name, oflag, outcome);
  }
  return result;
}

int sem_unlink(const char* name) noexcept {
  static constinit next_function<int (*)(const char*)> real_sem_unlink{"sem_unlink"};
  const rule* fault = take_fault(fn_sem_unlink);
  const int result = with_fault<int>(fault, [&] { return real_sem_unlink(name); });
  record(fn_sem_unlink, " name=%s result=%d", name, result);
  return result;
}

int sem_getvalue(sem_t* handle, int* value) noexcept {
  static constinit next_function<int (*)(sem_t*, int*)> real_sem_getvalue{"sem_getvalue"};
  const rule* fault = take_fault(fn_sem_getvalue, {.kinds = kinds_of_semaphore(handle)});
  int ignored = 0;
  // With an untouched rule the real count goes to a local and the call still succeeds. The record
  // below then shows what the caller's variable held before.
  int* const target = fault != nullptr && fault->action == act_untouched ? &ignored : value;
  const int result = with_fault<int>(fault, [&] { return real_sem_getvalue(handle, target); });
  // Forged after the real call, which would otherwise write over it.
  if (fault != nullptr && fault->action == act_value) {
    *value = static_cast<int>(fault->argument);
  }
  record(fn_sem_getvalue, " value=%d result=%d", *value, result);
  return result;
}

int sem_post(sem_t* handle) noexcept {
  static constinit next_function<int (*)(sem_t*)> real_sem_post{"sem_post"};
  return simple_call(fn_sem_post, real_sem_post, handle);
}

int sem_wait(sem_t* handle) {
  static constinit next_function<int (*)(sem_t*)> real_sem_wait{"sem_wait"};
  return simple_call(fn_sem_wait, real_sem_wait, handle);
}

int sem_close(sem_t* handle) noexcept {
  static constinit next_function<int (*)(sem_t*)> real_sem_close{"sem_close"};
  // Forgotten while still open, so that no other thread can have been
  // given the same handle yet.
  return simple_call(
      fn_sem_close,
      [](sem_t* closed) {
        // Runs inside with_fault, so a fail rule skips it along with the real close: a handle that
        // stays open stays known.
        forget_semaphore(closed);
        return real_sem_close(closed);
      },
      handle);
}

int sem_trywait(sem_t* handle) noexcept {
  static constinit next_function<int (*)(sem_t*)> real_sem_trywait{"sem_trywait"};
  return simple_call(fn_sem_trywait, real_sem_trywait, handle);
}

// A call of its own, never counted as a sem_wait.
int sem_timedwait(sem_t* handle, const timespec* deadline) {
  static constinit next_function<int (*)(sem_t*, const timespec*)> real_sem_timedwait{
      "sem_timedwait"};
  static constinit next_function<int (*)(sem_t*)> real_sem_trywait{"sem_trywait"};
  const rule* fault =
      take_fault(fn_sem_timedwait, {.kinds = kinds_of_semaphore(handle), .timed = true});
  const int result = with_fault<int>(fault, [&] {
    // Acts as if the deadline had already passed, without sleeping until it. A semaphore that can
    // be taken is still taken, as sem_timedwait does even with a past deadline; only the EAGAIN of
    // an empty one becomes ETIMEDOUT.
    if (fault != nullptr && fault->action == act_expire) {
      const int taken = real_sem_trywait(handle);
      if (taken < 0 && errno == EAGAIN) {
        errno = ETIMEDOUT;
      }
      return taken;
    }
    if (fault != nullptr && fault->action == act_whole_seconds && deadline != nullptr &&
        deadline->tv_nsec != 0) {
      // Rounds the deadline up to the next whole second: 12.300000000 becomes 13.000000000. One
      // already on a whole second goes to the last call unchanged.
      const timespec rounded{deadline->tv_sec + 1, 0};
      return real_sem_timedwait(handle, &rounded);
    }
    return real_sem_timedwait(handle, deadline);
  });
  // A null deadline is recorded as -1.000000000, so the record never reads through it.
  record(fn_sem_timedwait, " deadline=%lld.%09ld result=%d",
         deadline == nullptr ? -1LL : static_cast<long long>(deadline->tv_sec),
         deadline == nullptr ? 0L : deadline->tv_nsec, result);
  return result;
}

}  // extern "C"
