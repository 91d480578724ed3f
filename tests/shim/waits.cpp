// Waits for a child by waitid, or by syscall() with SYS_waitid, and the
// pidfds the waits may name. Only those two numbers of syscall() are the
// shim's; every other passes straight through, unrecorded.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>

#include "fault_shim.h"

using namespace shim;

namespace {

// A wait by P_PIDFD names a pidfd, wherever it was made.
call_facts wait_facts(idtype_t id_type) {
  return {.kinds = id_type == static_cast<idtype_t>(P_PIDFD) ? kind_bit(kind_pidfd) : 0};
}

// Applies the rules for `function` to a wait that `wait` makes for real into
// the record it is given.
template <typename Wait>
int wait_for_child(function_id function, idtype_t id_type, id_t id, siginfo_t* info, int options,
                   Wait wait) {
  const rule* fault = take_fault(function, wait_facts(id_type));
  // The kernel takes a null record, and the shim reads and forges one.
  siginfo_t unasked{};
  info = info == nullptr ? &unasked : info;
  bool zeroed = true;
  for (size_t offset = 0; offset < sizeof *info; ++offset) {
    zeroed = zeroed && reinterpret_cast<const unsigned char*>(info)[offset] == 0;
  }
  siginfo_t scratch{};
  siginfo_t* target = fault != nullptr && fault->action == act_untouched ? &scratch : info;
  const int result = with_fault<int>(fault, [&] { return wait(target); });
  if (result >= 0) {
    each_applied([&](const rule& forgery) {
      if (forgery.action == act_si_code) {
        info->si_code = static_cast<int>(forgery.argument);
      } else if (forgery.action == act_si_status) {
        info->si_status = static_cast<int>(forgery.argument);
      }
    });
  }
  record(function, " idtype=%d id=%d options=%d zeroed=%d si_code=%d si_status=%d result=%d",
         static_cast<int>(id_type), static_cast<int>(id), options, zeroed ? 1 : 0, info->si_code,
         info->si_status, result);
  return result;
}

template <typename Open>
int open_pidfd(function_id function, pid_t pid, unsigned flags, Open open) {
  const rule* fault = take_fault(function, {.flags = flags});
  const int result = make_descriptor(fault, kind_pidfd, flags, open);
  record(function, " pid=%d flags=0x%x result=%d", pid, flags, result);
  return result;
}

}  // namespace

extern "C" {

int waitid(idtype_t id_type, id_t id, siginfo_t* info, int options) {
  static constinit next_function<int (*)(idtype_t, id_t, siginfo_t*, int)> real_waitid{"waitid"};
  return wait_for_child(fn_waitid, id_type, id, info, options, [&](siginfo_t* target) {
    return real_waitid(id_type, id, target, options);
  });
}

int pidfd_open(pid_t pid, unsigned flags) noexcept {
  static constinit next_function<int (*)(pid_t, unsigned)> real_pidfd_open{"pidfd_open"};
  return open_pidfd(fn_pidfd_open, pid, flags,
                    [&](unsigned applied) { return real_pidfd_open(pid, applied); });
}

// Variadic, and given as many arguments as the call needs: six longs are
// passed on, as the kernel takes them, whatever the call uses.
long syscall(long number, ...) noexcept {
  static constinit next_function<long (*)(long, ...)> real_syscall{"syscall"};
  constexpr int most_arguments = 6;
  long arguments[most_arguments];
  va_list given;
  va_start(given, number);
  for (long& argument : arguments) {
    argument = va_arg(given, long);
  }
  va_end(given);
  const auto forward = [&] {
    return real_syscall(number, arguments[0], arguments[1], arguments[2], arguments[3],
                        arguments[4], arguments[5]);
  };
  if (number == SYS_waitid) {
    const auto id_type = static_cast<idtype_t>(arguments[0]);
    auto* info = reinterpret_cast<siginfo_t*>(arguments[2]);
    return wait_for_child(fn_sys_waitid, id_type, static_cast<id_t>(arguments[1]), info,
                          static_cast<int>(arguments[3]), [&](siginfo_t* target) {
                            arguments[2] = reinterpret_cast<long>(target);
                            return static_cast<int>(forward());
                          });
  }
  if (number == SYS_close_range) {
    return close_descriptor_range(fn_sys_close_range, static_cast<unsigned>(arguments[0]),
                                  static_cast<unsigned>(arguments[1]),
                                  static_cast<int>(arguments[2]));
  }
  if (number == SYS_pidfd_open) {
    return open_pidfd(fn_sys_pidfd_open, static_cast<pid_t>(arguments[0]),
                      static_cast<unsigned>(arguments[1]), [&](unsigned applied) {
                        arguments[1] = static_cast<long>(applied);
                        return static_cast<int>(forward());
                      });
  }
  return forward();
}

}  // extern "C"
