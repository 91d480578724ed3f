// The named-semaphore calls.
#include <fcntl.h>
#include <semaphore.h>

#include <cstdarg>

#include "fault_shim.h"

using namespace shim;

namespace {

int simple_call(function_id function, const char* fields, int (*call)(sem_t*), sem_t* handle) {
  const rule* fault = take_fault(function);
  const int result = with_fault<int>(fault, [&] { return call(handle); });
  record(function, "%s result=%d", fields, result);
  return result;
}

}  // namespace

extern "C" {

sem_t* sem_open(const char* name, int oflag, ...) noexcept {
  static auto real_sem_open = real<sem_t* (*)(const char*, int, ...)>("sem_open");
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
  sem_t* result = SEM_FAILED;
  if (fault != nullptr && fault->action == act_fail) {
    errno = static_cast<int>(fault->argument);
  } else if ((oflag & O_CREAT) != 0) {
    result = real_sem_open(name, oflag, mode, value);
  } else {
    result = real_sem_open(name, oflag);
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
  static auto real_sem_unlink = real<int (*)(const char*)>("sem_unlink");
  const rule* fault = take_fault(fn_sem_unlink);
  const int result = with_fault<int>(fault, [&] { return real_sem_unlink(name); });
  record(fn_sem_unlink, " name=%s result=%d", name, result);
  return result;
}

int sem_getvalue(sem_t* handle, int* value) noexcept {
  static auto real_sem_getvalue = real<int (*)(sem_t*, int*)>("sem_getvalue");
  const rule* fault = take_fault(fn_sem_getvalue);
  int ignored = 0;
  int* const target = fault != nullptr && fault->action == act_untouched ? &ignored : value;
  const int result = with_fault<int>(fault, [&] { return real_sem_getvalue(handle, target); });
  if (fault != nullptr && fault->action == act_value) {
    *value = static_cast<int>(fault->argument);
  }
  record(fn_sem_getvalue, " value=%d result=%d", *value, result);
  return result;
}

int sem_post(sem_t* handle) noexcept {
  static auto real_sem_post = real<int (*)(sem_t*)>("sem_post");
  return simple_call(fn_sem_post, "", real_sem_post, handle);
}

int sem_wait(sem_t* handle) {
  static auto real_sem_wait = real<int (*)(sem_t*)>("sem_wait");
  return simple_call(fn_sem_wait, "", real_sem_wait, handle);
}

int sem_close(sem_t* handle) noexcept {
  static auto real_sem_close = real<int (*)(sem_t*)>("sem_close");
  return simple_call(fn_sem_close, "", real_sem_close, handle);
}

}  // extern "C"
