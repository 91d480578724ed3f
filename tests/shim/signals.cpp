// Signal sets, the signal mask, handlers, alarms and signal descriptors.
#include <sys/signalfd.h>

#include <csignal>

#include "fault_shim.h"

using namespace shim;

extern "C" {

// The real call is passed as a lambda, so it runs only if with_fault invokes it, and the record
// follows with the result the caller gets. The constinit object needs no initialisation at run
// time, so even a call from a static constructor finds it ready.
int sigemptyset(sigset_t* set) noexcept {
  static constinit next_function<int (*)(sigset_t*)> real_sigemptyset{"sigemptyset"};
  const rule* fault = take_fault(fn_sigemptyset);
  const int result = with_fault<int>(fault, [&] { return real_sigemptyset(set); });
  record(fn_sigemptyset, " result=%d", result);
  return result;
}

int sigaddset(sigset_t* set, int signal_number) noexcept {
  static constinit next_function<int (*)(sigset_t*, int)> real_sigaddset{"sigaddset"};
  const rule* fault = take_fault(fn_sigaddset);
  const int result = with_fault<int>(fault, [&] { return real_sigaddset(set, signal_number); });
  record(fn_sigaddset, " signal=%d result=%d", signal_number, result);
  return result;
}

int sigprocmask(int how, const sigset_t* set, sigset_t* old_set) noexcept {
  static constinit next_function<int (*)(int, const sigset_t*, sigset_t*)> real_sigprocmask{
      "sigprocmask"};
  const rule* fault = take_fault(fn_sigprocmask);
  const int result = with_fault<int>(fault, [&] { return real_sigprocmask(how, set, old_set); });
  // Both sets are read after the call, so old shows the mask the call stored there, not what the
  // caller had in it before.
  record(fn_sigprocmask, " how=%d set=%lld old=%lld result=%d", how, signal_bits(set),
         signal_bits(old_set), result);
  return result;
}

int sigaction(int signal_number, const struct sigaction* action,
              struct sigaction* old_action) noexcept {
  static constinit next_function<int (*)(int, const struct sigaction*, struct sigaction*)>
      real_sigaction{"sigaction"};
  const rule* fault = take_fault(fn_sigaction);
  const int result =
      with_fault<int>(fault, [&] { return real_sigaction(signal_number, action, old_action); });
  // A null action only queries, and handler=-1 is what marks it, since flags=0x0 could also come
  // from a real action. Otherwise 0 is SIG_DFL, 1 is SIG_IGN and 2 is a function.
  record(fn_sigaction, " signal=%d flags=0x%x handler=%d result=%d", signal_number,
         action == nullptr ? 0U : static_cast<unsigned>(action->sa_flags),
         action == nullptr ? -1
                           : (action->sa_handler == SIG_DFL   ? 0
                              : action->sa_handler == SIG_IGN ? 1
                                                              : 2),
         result);
  return result;
}

// It cannot fail; a rule can only delay it.
unsigned alarm(unsigned seconds) noexcept {
  static constinit next_function<unsigned (*)(unsigned)> real_alarm{"alarm"};
  // The returned rule is dropped, so the real alarm is set whatever its action.
  take_fault(fn_alarm);
  // The result is what remained of the previous alarm: alarm(5) called 3 seconds after alarm(10)
  // returns 7.
  const unsigned left = real_alarm(seconds);
  record(fn_alarm, " seconds=%u result=%u", seconds, left);
  return left;
}

int signalfd(int fd, const sigset_t* mask, int flags) noexcept {
  static constinit next_function<int (*)(int, const sigset_t*, int)> real_signalfd{"signalfd"};
  const rule* fault = take_fault(fn_signalfd, {.flags = flags});
  const int result = make_descriptor(fault, kind_signalfd, flags,
                                     [&](int applied) { return real_signalfd(fd, mask, applied); });
  // These are the flags the caller asked for; the real call got `applied`, which may differ.
  record(fn_signalfd, " fd=%d mask=%lld flags=%d result=%d", fd, signal_bits(mask), flags, result);
  return result;
}

}  // extern "C"
