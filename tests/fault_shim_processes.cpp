// Forking, waiting, process IDs, signals sent and the ends of a process.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "fault_shim.h"

using namespace shim;

extern "C" {

pid_t fork() noexcept {
  static auto real_fork = real<pid_t (*)()>("fork");
  const rule* fault = take_fault(fn_fork);
  const pid_t result = with_fault<pid_t>(fault, [&] { return real_fork(); });
  // Both processes return through here, so a fork that succeeds leaves two lines in the record.
  // The flag and the counts are the child's own copies after the fork: clearing them makes the
  // child's first call of a function number 1 again, while the parent counts on. They are set
  // before the record, so the child's line is written with its own state.
  if (result == 0) {
    in_child = true;
    for (int& count : call_counts) {
      count = 0;
    }
  }
  record(fn_fork, " result=%d", result);
  return result;
}

pid_t waitpid(pid_t pid, int* status, int options) {
  static auto real_waitpid = real<pid_t (*)(pid_t, int*, int)>("waitpid");
  const rule* fault = take_fault(fn_waitpid);
  const pid_t result = with_fault<pid_t>(fault, [&] { return real_waitpid(pid, status, options); });
  // A status is forged only when a child was really waited for. A result of 0, from WNOHANG, or -1
  // leaves the caller's status alone.
  if (result > 0 && status != nullptr && fault != nullptr && fault->action == act_status) {
    *status = static_cast<int>(fault->argument);
  }
  record(fn_waitpid, " pid=%d options=%d status=%d result=%d", pid, options,
         result > 0 && status != nullptr ? *status : -1, result);
  return result;
}

pid_t getpid() noexcept {
  static auto real_getpid = real<pid_t (*)()>("getpid");
  // The call is counted and a delay is served, but the returned rule is dropped, so the ID is
  // always the real one.
  take_fault(fn_getpid);
  const pid_t result = real_getpid();
  record(fn_getpid, " result=%d", result);
  return result;
}

// Never failed, only forged: a -1 would turn the child's kill into a signal
// for every process, and kill guards against what a forgery could target.
pid_t getppid() noexcept {
  static auto real_getppid = real<pid_t (*)()>("getppid");
  const rule* fault = take_fault(fn_getppid);
  pid_t result = real_getppid();
  if (fault != nullptr && fault->action == act_value) {
    result = static_cast<pid_t>(fault->argument);
    // Stays set for the rest of the process, because kill has to know it however much later it is
    // called.
    parent_forged = true;
  }
  record(fn_getppid, " result=%d", result);
  return result;
}

int kill(pid_t pid, int signal_number) noexcept {
  static auto real_kill = real<int (*)(pid_t, int)>("kill");
  const rule* fault = take_fault(fn_kill);
  // The real getppid is asked directly, so the question is neither counted nor recorded nor
  // forged. Once a forged ID has been handed out, only a signal to the real parent goes through;
  // another target gets EPERM.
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

int waitid(idtype_t id_type, id_t id, siginfo_t* info, int options) {
  static auto real_waitid = real<int (*)(idtype_t, id_t, siginfo_t*, int)>("waitid");
  const rule* fault = take_fault(fn_waitid);
  // Looked at before the real call fills the buffer: the record then tells whether the caller had
  // cleared it.
  bool zeroed = true;
  for (size_t offset = 0; offset < sizeof *info; ++offset) {
    zeroed = zeroed && reinterpret_cast<const unsigned char*>(info)[offset] == 0;
  }
  siginfo_t scratch{};
  // With an untouched rule the kernel fills the scratch copy, so the caller sees success and a
  // buffer that still holds what it put there.
  siginfo_t* target = fault != nullptr && fault->action == act_untouched ? &scratch : info;
  const int result =
      with_fault<int>(fault, [&] { return real_waitid(id_type, id, target, options); });
  // take_fault returns only the first rule that applies, but one call may have both its code and
  // its status forged, so every applied rule is looked at.
  if (result >= 0) {
    each_applied([&](const rule& forgery) {
      if (forgery.action == act_si_code) {
        info->si_code = static_cast<int>(forgery.argument);
      } else if (forgery.action == act_si_status) {
        info->si_status = static_cast<int>(forgery.argument);
      }
    });
  }
  record(fn_waitid, " idtype=%d id=%d options=%d zeroed=%d si_code=%d si_status=%d result=%d",
         static_cast<int>(id_type), static_cast<int>(id), options, zeroed ? 1 : 0, info->si_code,
         info->si_status, result);
  return result;
}

[[noreturn]] void _Exit(int status) noexcept {
  static auto real_exit_now = real<void (*)(int)>("_Exit");
  const rule* fault = take_fault(fn_exit_now);
  // Recorded first, since nothing after the real call runs. The status is the one the program
  // asked for, even if a rule replaces it below.
  record(fn_exit_now, " status=%d", status);
  if (fault != nullptr && fault->action == act_signal) {
    // The signal may be blocked (the signal-descriptor probe's child
    // inherits its parent's mask), and a signal that leaves the process
    // alive cannot stand for its end.
    const int signal_number = static_cast<int>(fault->argument);
    sigset_t only{};
    real<int (*)(sigset_t*)>("sigemptyset")(&only);
    real<int (*)(sigset_t*, int)>("sigaddset")(&only, signal_number);
    // The default action must be back before the signal is unblocked and raised, or an inherited
    // handler or ignore would keep the process alive.
    std::signal(signal_number, SIG_DFL);
    real<int (*)(int, const sigset_t*, sigset_t*)>("sigprocmask")(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal_number);
    // Reached only if the signal did not end the process, as with SIGCHLD, whose default is to be
    // ignored.
    malformed();
  }
  real_exit_now(fault != nullptr && fault->action == act_exit ? static_cast<int>(fault->argument)
                                                              : status);
  __builtin_unreachable();
}

[[noreturn]] void exit(int status) noexcept {
  static auto real_exit = real<void (*)(int)>("exit");
  take_fault(fn_exit);
  record(fn_exit, " status=%d", status);
  real_exit(status);
  __builtin_unreachable();
}

}  // extern "C"
