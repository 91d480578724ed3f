// What the fault shim's parts share: the calls it knows, the rules it was
// given, and the routines that apply a rule to a call and record the call.
// The rules themselves are described in fault_shim.cpp; each facility's
// calls are interposed in a file of their own.
#pragma once

#include <dlfcn.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace shim {

constexpr int max_rules = 16;

enum function_id : int {
  fn_sem_open,
  fn_sem_unlink,
  fn_sem_getvalue,
  fn_sem_post,
  fn_sem_wait,
  fn_sem_close,
  fn_pipe,
  fn_fork,
  fn_read,
  fn_write,
  fn_close,
  fn_waitpid,
  fn_sigemptyset,
  fn_sigaddset,
  fn_sigprocmask,
  fn_signalfd,
  fn_getpid,
  fn_getppid,
  fn_kill,
  fn_waitid,
  fn_shm_open,
  fn_shm_unlink,
  fn_ftruncate,
  fn_mmap,
  fn_munmap,
  fn_eventfd,
  fn_timerfd_create,
  fn_timerfd_settime,
  fn_nanosleep,
  fn_exit_now,
  fn_exit,
  fn_printf,
  fn_puts,
  fn_putchar,
  fn_fputs,
  fn_fwrite,
  fn_count,
};

extern const char* const function_names[];

enum action_kind : int {
  act_fail,
  act_fail_after,
  act_count,
  act_value,
  act_exit,
  act_signal,
  act_ssi_signo,
  act_ssi_code,
  act_si_code,
  act_si_status,
  act_untouched,
  act_delay,
  act_no_reset,
  act_word,
  act_status,
  act_count_after,
  act_kinds,
};

struct rule {
  function_id function;
  bool in_child;
  int nth;
  bool and_later;
  action_kind action;
  long long argument;
};

extern rule rules[max_rules];
extern int rule_count;
extern bool in_child;
extern bool parent_forged;  // getppid has returned a forged ID
extern int call_counts[fn_count];
extern unsigned applied_rules;  // one bit per rule that applies to the current call

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Ends the process with the malformed-rule status, before main or at the
// call a rule cannot be carried out for.
[[noreturn]] void malformed();

// Counts this call and returns the first rule that applies to it, if any.
// Every rule that applies is marked applied for the record, and may forge a
// field of its own; a delay is served here, before the call.
const rule* take_fault(function_id function);

// Calls `use` with each rule that applies to the current call.
template <typename Use>
void each_applied(Use use) {
  for (int index = 0; index < rule_count; ++index) {
    if ((applied_rules & (1U << index)) != 0) {
      use(rules[index]);
    }
  }
}

// Runs a call that reports failure by returning -1, with the rule's fault.
template <typename Result, typename Call>
Result with_fault(const rule* fault, Call call) {
  if (fault != nullptr && fault->action == act_fail) {
    errno = static_cast<int>(fault->argument);
    return -1;
  }
  const Result result = call();
  if (fault != nullptr && fault->action == act_fail_after) {
    errno = static_cast<int>(fault->argument);
    return -1;
  }
  return result;
}

// The signals in `set` as bits, signal n at bit n - 1, or -1 for no set.
long long signal_bits(const sigset_t* set);

// Appends one line to the record; errno is left as the call set it.
__attribute__((format(printf, 2, 3))) void record(function_id function, const char* format, ...);

}  // namespace shim
