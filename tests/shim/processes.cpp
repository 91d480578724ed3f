// Forking, waiting, process IDs, signals sent, a process's own settings
// and the ends of a process.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdlib>

#include "fault_shim.h"

using namespace shim;

namespace {

// The wait status of a child that exited with `code`: WEXITSTATUS reads
// the code from the second byte. musl has no W_EXITCODE to say so.
constexpr int exit_code_shift = 8;

int exited_with(int code) { return code << exit_code_shift; }

}  // namespace

extern "C" {

pid_t fork() noexcept {
  static constinit next_function<pid_t (*)()> real_fork{"fork"};
  const rule* fault = take_fault(fn_fork);
  const pid_t result = with_fault<pid_t>(fault, [&] { return real_fork(); });
  if (result == 0) {
    in_child = true;
    reset_call_counts();
    unlock_in_child();
  }
  record(fn_fork, " result=%d", result);
  return result;
}

// NOLINTNEXTLINE(cert-dcl50-cpp): the C library's own variadic declaration
int prctl(int option, ...) noexcept {
  using real_type = int (*)(int, unsigned long, unsigned long, unsigned long, unsigned long);
  static constinit next_function<real_type> real_prctl{"prctl"};
  va_list arguments;
  va_start(arguments, option);
  unsigned long rest[4];
  for (auto& argument : rest) {
    argument = va_arg(arguments, unsigned long);
  }
  va_end(arguments);
  const rule* fault = take_fault(fn_prctl);
  const int result = with_fault<int>(
      fault, [&] { return real_prctl(option, rest[0], rest[1], rest[2], rest[3]); });
  record(fn_prctl, " option=%d result=%d", option, result);
  return result;
}

pid_t waitpid(pid_t pid, int* status, int options) {
  static constinit next_function<pid_t (*)(pid_t, int*, int)> real_waitpid{"waitpid"};
  const rule* fault = take_fault(fn_waitpid);
  const pid_t result = with_fault<pid_t>(fault, [&] { return real_waitpid(pid, status, options); });
  if (result > 0 && status != nullptr && fault != nullptr && fault->action == act_status) {
    *status = static_cast<int>(fault->argument);
  }
  if (result > 0 && status != nullptr && fault != nullptr &&
      fault->action == act_killed_as_exited && WIFSIGNALED(*status)) {
    *status = exited_with(WTERMSIG(*status));
  }
  record(fn_waitpid, " pid=%d options=%d status=%d result=%d", pid, options,
         result > 0 && status != nullptr ? *status : -1, result);
  return result;
}

pid_t getpid() noexcept {
  static constinit next_function<pid_t (*)()> real_getpid{"getpid"};
  take_fault(fn_getpid);
  const pid_t result = real_getpid();
  record(fn_getpid, " result=%d", result);
  return result;
}

// Never failed, only forged: a -1 would turn the child's kill into a signal
// for every process, and kill guards against what a forgery could target.
pid_t getppid() noexcept {
  static constinit next_function<pid_t (*)()> real_getppid{"getppid"};
  const rule* fault = take_fault(fn_getppid);
  pid_t result = real_getppid();
  if (fault != nullptr && fault->action == act_value) {
    result = static_cast<pid_t>(fault->argument);
    parent_forged = true;
  }
  record(fn_getppid, " result=%d", result);
  return result;
}

int kill(pid_t pid, int signal_number) noexcept {
  static constinit next_function<int (*)(pid_t, int)> real_kill{"kill"};
  const rule* fault = take_fault(fn_kill);
  const bool unsafe = parent_forged && pid != real<pid_t (*)()>("getppid")();
  const int result = with_fault<int>(fault, [&] {
    if (unsafe) {
      errno = EPERM;
      return -1;
    }
    return real_kill(pid, signal_number);
  });
  record(fn_kill, " pid=%d signal=%d result=%d", pid, signal_number, result);
  return result;
}

[[noreturn]] void _Exit(int status) noexcept {
  static constinit next_function<void (*)(int)> real_exit_now{"_Exit"};
  const rule* fault = take_fault(fn_exit_now);
  record(fn_exit_now, " status=%d", status);
  if (fault != nullptr && fault->action == act_signal) {
    // The signal may be blocked (the signal-descriptor probe's child
    // inherits its parent's mask), and a signal that leaves the process
    // alive cannot stand for its end.
    const int signal_number = static_cast<int>(fault->argument);
    sigset_t only{};
    real<int (*)(sigset_t*)>("sigemptyset")(&only);
    real<int (*)(sigset_t*, int)>("sigaddset")(&only, signal_number);
    std::signal(signal_number, SIG_DFL);
    real<int (*)(int, const sigset_t*, sigset_t*)>("sigprocmask")(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal_number);
    malformed();
  }
  real_exit_now(fault != nullptr && fault->action == act_exit ? static_cast<int>(fault->argument)
                                                              : status);
  __builtin_unreachable();
}

[[noreturn]] void exit(int status) noexcept {
  static constinit next_function<void (*)(int)> real_exit{"exit"};
  take_fault(fn_exit);
  record(fn_exit, " status=%d", status);
  real_exit(status);
  __builtin_unreachable();
}

}  // extern "C"
