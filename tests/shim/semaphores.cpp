// The named-semaphore calls.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>

#include <cstdarg>
#include <ctime>
#include <limits>

#include "fault_shim.h"

using namespace shim;

namespace {

// The realtime deadline at which a wait ends whose `deadline` is read on
// the monotonic clock: as far past now as the deadline is past the
// monotonic clock's reading, which, for a realtime deadline, is decades.
timespec on_the_monotonic_clock(const timespec& deadline) {
  static constinit next_function<int (*)(clockid_t, timespec*)> real_clock_gettime{"clock_gettime"};
  constexpr long long nanoseconds_per_second = 1000000000LL;
  timespec realtime{};
  timespec monotonic{};
  real_clock_gettime(CLOCK_REALTIME, &realtime);
  real_clock_gettime(CLOCK_MONOTONIC, &monotonic);
  auto nanoseconds = [](const timespec& time) {
    return static_cast<long long>(time.tv_sec) * nanoseconds_per_second + time.tv_nsec;
  };
  const long long moved = nanoseconds(realtime) + nanoseconds(deadline) - nanoseconds(monotonic);
  // About twice the time since the epoch: past a 32-bit time_t's end,
  // which stands for it there, as far ahead for any wait.
  const long long seconds = moved / nanoseconds_per_second;
  if (seconds > std::numeric_limits<time_t>::max()) {
    return {std::numeric_limits<time_t>::max(), 0};
  }
  return {static_cast<time_t>(seconds), static_cast<long>(moved % nanoseconds_per_second)};
}

// The threads blocked on each semaphore, where a waiters rule needs them:
// in a shared mapping made at the first sem_open, so that the processes
// forked since see one another's waiters on the semaphores they inherited
// at the same addresses. Semaphores beyond the table's reach have none.
constexpr int waited_semaphores = 64;

struct waiter_count {
  const void* handle;
  int count;
};

waiter_count* waiter_counts = nullptr;

void prepare_waiter_counts() {
  if (__atomic_load_n(&waiter_counts, __ATOMIC_ACQUIRE) != nullptr || !counts_waiters()) {
    return;
  }
  // The real call: the shim's own would count as the program's.
  void* mapped = real<void* (*)(void*, size_t, int, int, int, off_t)>("mmap")(
      nullptr, sizeof(waiter_count) * waited_semaphores, PROT_READ | PROT_WRITE,
      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  waiter_count* none = nullptr;
  if (mapped == MAP_FAILED ||
      !__atomic_compare_exchange_n(&waiter_counts, &none, static_cast<waiter_count*>(mapped), false,
                                   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    if (mapped != MAP_FAILED) {
      real<int (*)(void*, size_t)>("munmap")(mapped, sizeof(waiter_count) * waited_semaphores);
    }
  }
}

// The count of `handle`'s waiters, made where it is first needed; null
// without a table or beyond its reach.
int* waiters_of(const void* handle) {
  waiter_count* counts = __atomic_load_n(&waiter_counts, __ATOMIC_ACQUIRE);
  if (counts == nullptr) {
    return nullptr;
  }
  for (int index = 0; index < waited_semaphores; ++index) {
    const void* found = __atomic_load_n(&counts[index].handle, __ATOMIC_ACQUIRE);
    if (found == handle) {
      return &counts[index].count;
    }
    if (found == nullptr) {
      const void* empty = nullptr;
      if (__atomic_compare_exchange_n(&counts[index].handle, &empty, handle, false,
                                      __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) ||
          empty == handle) {
        return &counts[index].count;
      }
    }
  }
  return nullptr;
}

// Runs `wait` counted among `handle`'s waiters.
template <typename Wait>
int as_waiter(sem_t* handle, Wait wait) {
  int* waiters = waiters_of(handle);
  if (waiters != nullptr) {
    __atomic_add_fetch(waiters, 1, __ATOMIC_ACQ_REL);
  }
  const int result = wait();
  if (waiters != nullptr) {
    const int saved_errno = errno;
    __atomic_sub_fetch(waiters, 1, __ATOMIC_ACQ_REL);
    errno = saved_errno;
  }
  return result;
}

template <typename Call>
int simple_call(function_id function, Call&& call, sem_t* handle) {
  const rule* fault = take_fault(function, {.kinds = kinds_of_semaphore(handle)});
  const int result = with_fault<int>(fault, [&] { return call(handle); });
  record(function, " result=%d", result);
  return result;
}

// A wait that nothing but its deadline wakes: a count already there is
// taken at once, as any wait finds it; otherwise the wait sleeps until the
// deadline, however soon a post comes, and then tries.
int wait_out_deadline(sem_t* handle, const timespec* deadline) {
  static constinit next_function<int (*)(sem_t*)> real_sem_trywait{"sem_trywait"};
  const int tried = real_sem_trywait(handle);
  if (tried == 0 || errno != EAGAIN) {
    return tried;
  }
  const int slept = clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, deadline, nullptr);
  if (slept != 0) {
    errno = slept;
    return -1;
  }
  const int taken = real_sem_trywait(handle);
  if (taken < 0 && errno == EAGAIN) {
    errno = ETIMEDOUT;
  }
  return taken;
}

}  // namespace

extern "C" {

sem_t* sem_open(const char* name, int oflag, ...) noexcept {
  static constinit next_function<sem_t* (*)(const char*, int, ...)> real_sem_open{"sem_open"};
  mode_t mode = 0;
  unsigned value = 0;
  if ((oflag & O_CREAT) != 0) {
    va_list extra;
    va_start(extra, oflag);
    mode = va_arg(extra, mode_t);
    value = va_arg(extra, unsigned);
    va_end(extra);
  }
  const rule* fault = take_fault(fn_sem_open);
  prepare_waiter_counts();
  sem_t* result = SEM_FAILED;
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
  int* const target = fault != nullptr && fault->action == act_untouched ? &ignored : value;
  const int result = with_fault<int>(fault, [&] { return real_sem_getvalue(handle, target); });
  if (fault != nullptr && fault->action == act_value) {
    *value = static_cast<int>(fault->argument);
  }
  if (fault != nullptr && fault->action == act_waiters && result == 0 && *value == 0) {
    if (const int* waiters = waiters_of(handle); waiters != nullptr) {
      *value = -__atomic_load_n(waiters, __ATOMIC_ACQUIRE);
    }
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
  return simple_call(
      fn_sem_wait,
      [](sem_t* waited) { return as_waiter(waited, [&] { return real_sem_wait(waited); }); },
      handle);
}

int sem_close(sem_t* handle) noexcept {
  static constinit next_function<int (*)(sem_t*)> real_sem_close{"sem_close"};
  // Forgotten while still open, so that no other thread can have been
  // given the same handle yet.
  return simple_call(
      fn_sem_close,
      [](sem_t* closed) {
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
    return as_waiter(handle, [&] {
      if (fault != nullptr && fault->action == act_expire) {
        const int taken = real_sem_trywait(handle);
        if (taken < 0 && errno == EAGAIN) {
          errno = ETIMEDOUT;
        }
        return taken;
      }
      if (fault != nullptr && fault->action == act_wake_at_timeout && deadline != nullptr) {
        return wait_out_deadline(handle, deadline);
      }
      if (fault != nullptr && fault->action == act_other_clock && deadline != nullptr) {
        const timespec moved = on_the_monotonic_clock(*deadline);
        return real_sem_timedwait(handle, &moved);
      }
      if (fault != nullptr && fault->action == act_whole_seconds && deadline != nullptr &&
          deadline->tv_nsec != 0) {
        const timespec rounded{deadline->tv_sec + 1, 0};
        return real_sem_timedwait(handle, &rounded);
      }
      return real_sem_timedwait(handle, deadline);
    });
  });
  record(fn_sem_timedwait, " deadline=%lld.%09ld result=%d",
         deadline == nullptr ? -1LL : static_cast<long long>(deadline->tv_sec),
         deadline == nullptr ? 0L : deadline->tv_nsec, result);
  return result;
}

}  // extern "C"
