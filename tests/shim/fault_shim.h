// What the fault shim's parts share: the calls it knows, the rules it was
// given, and the routines that apply a rule to a call and record the call.
// The rules themselves are described in fault_shim.cpp; each facility's
// calls are interposed in a file of their own.
//
// The shim reaches only calls made through the dynamic symbol table. It
// cannot see the calls that libc makes inside itself: the futex calls
// behind the semaphores, sem_open's own open and mmap, the reads inside
// eventfd_read, the wait inside waitpid; nor system calls made inline, by
// the syscall instruction, or through syscall() with any number but
// SYS_waitid and SYS_pidfd_open. A pidfd made by clone with CLONE_PIDFD
// (through clone or syscall) has no kind but in a P_PIDFD wait. A
// descriptor's kind is forgotten at close and is not carried by dup,
// dup2, dup3 or fcntl's F_DUPFD, nor across exec; a descriptor that dup2,
// dup3 or close_range close keeps its kind until its number is made again
// by a call that learns one, or closed by close. The tables are fixed:
// descriptors from 4096 up, semaphores beyond 64 open at once and epoll
// watches of kinded descriptors beyond 64 have no kind, and a poll hides
// none of its descriptors past the 1024th. epoll_pwait, epoll_pwait2 and
// sem_clockwait are not interposed.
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
  fn_sem_trywait,
  fn_sem_timedwait,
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
  fn_sys_waitid,
  fn_pidfd_open,
  fn_sys_pidfd_open,
  fn_shm_open,
  fn_shm_unlink,
  fn_ftruncate,
  fn_mmap,
  fn_munmap,
  fn_fstat,
  fn_eventfd,
  fn_timerfd_create,
  fn_timerfd_settime,
  fn_eventfd_read,
  fn_eventfd_write,
  fn_nanosleep,
  fn_clock_gettime,
  fn_epoll_create1,
  fn_epoll_ctl,
  fn_epoll_wait,
  fn_poll,
  fn_ppoll,
  fn_exit_now,
  fn_exit,
  fn_printf,
  fn_puts,
  fn_putchar,
  fn_fputs,
  fn_fwrite,
  fn_prctl,
  fn_fcntl,
  fn_sigaction,
  fn_alarm,
  fn_timerfd_gettime,
  fn_socket,
  fn_bind,
  fn_listen,
  fn_getsockname,
  fn_accept4,
  fn_accept,
  fn_connect,
  fn_sendmsg,
  fn_recvmsg,
  fn_memfd_create,
  fn_close_range,
  fn_sys_close_range,
  fn_pipe2,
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
  act_never_ready,
  act_relative,
  act_reject,
  act_size,
  act_expire,
  act_revents,
  act_ignore,
  act_wake_at_timeout,
  act_whole_seconds,
  act_no_op,
  act_reported_once,
  act_keep_armed,
  act_other_clock,
  act_wake_late,
  act_waiters,
  act_killed_as_exited,
  act_drop_rights,
  act_truncate_rights,
  act_cmsg_level,
  act_cmsg_type,
  act_cmsg_len,
  act_kinds,
};

// What a descriptor or handle was made as, learned where the shim sees it
// made. A rule limited to one kind applies only to calls that name one.
enum descriptor_kind : int {
  kind_any,  // a rule for every call, whatever it names
  kind_signalfd,
  kind_timerfd,
  kind_eventfd,
  kind_pidfd,
  kind_shm,
  kind_sem,  // a named semaphore's handle
  kind_socket,
  kind_memfd,
  kind_count,
};

extern const char* const kind_names[];

constexpr unsigned kind_bit(descriptor_kind kind) { return 1U << kind; }

// What a call names and asks for, where a rule applies only to some calls.
struct call_facts {
  unsigned kinds = 0;   // the kinds of the descriptors or handles it names
  long long flags = 0;  // the creation or arming flags it gives
  bool timed = false;   // a wait bounded by a timeout that is not zero
  int operation = -1;   // what an epoll_ctl asks for
};

struct rule {
  function_id function;
  descriptor_kind kind;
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
// One bit per rule that applies to the current call, the thread's own.
extern thread_local unsigned applied_rules __attribute__((tls_model("initial-exec")));

// Restarts the counts of calls, for a forked child.
void reset_call_counts();

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The next definition of a libc function, looked up at its first call, as
// a constant-initialised static: threads that race to the first call look
// it up alike and store the same address, where a guarded local static
// without thread-safe initialisation could be seen set before it is.
template <typename F>
struct next_function {
  const char* name;
  F address = nullptr;

  template <typename... Arguments>
  auto operator()(Arguments... arguments) {
    F found = __atomic_load_n(&address, __ATOMIC_ACQUIRE);
    if (found == nullptr) {
      found = real<F>(name);
      __atomic_store_n(&address, found, __ATOMIC_RELEASE);
    }
    return found(arguments...);
  }
};

// Ends the process with the malformed-rule status, before main or at the
// call a rule cannot be carried out for.
[[noreturn]] void malformed();

// Counts this call and returns the first rule that applies to it, if any.
// Every rule that applies is marked applied for the record, and may forge a
// field of its own; a delay is served here, before the call. A call is
// counted once for all, and once for each kind it names.
const rule* take_fault(function_id function, const call_facts& facts = {});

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

// What the shim knows of descriptors and handles (kinds.cpp).
// Safe with threads; a descriptor beyond the table's reach has no kind.
void learn_kind(int fd, descriptor_kind kind);
// A copy made of `original` by fcntl: of its kind, and ready as it is.
void learn_copy(int copy, int original);
void forget_descriptor(int fd);  // closed: as a kind, a watched one, an epoll set
// Descriptors are numbered from 0 up, and a process that holds more than
// this many is no client of these tests.
inline constexpr int tracked_descriptors = 4096;
unsigned kinds_of(int fd);  // its kind's bit, or 0
void learn_semaphore(const void* handle);
void forget_semaphore(const void* handle);
unsigned kinds_of_semaphore(const void* handle);
// An epoll set's watch of `fd`, reported with `data`, as many as fit in
// the table; a watch of a descriptor without a kind counts as of kind_any.
void learn_watch(int epoll_fd, int fd, unsigned long long data);
void forget_watch(int epoll_fd, int fd);
unsigned kinds_watched(int epoll_fd);
// A forked child has only the thread that forked, which held no lock.
void unlock_in_child();
unsigned kinds_of_event(int epoll_fd, unsigned long long data);
// The descriptor an epoll set reports with `data`, if the shim knows it.
int descriptor_of_event(int epoll_fd, unsigned long long data);
// Whether a wait of one family (poll and ppoll, or epoll sets) has
// reported the descriptor ready since the process last read or wrote it,
// for the reported-once rules.
enum wait_family : int { waits_by_poll = 1, waits_by_epoll = 2 };
void learn_reported(int fd, wait_family family);
void forget_reported(int fd);
bool reported_since_use(int fd, wait_family family);

// Whether a rule counts the waiters of semaphores (semaphores.cpp
// keeps them where the processes forked from here see them too).
bool counts_waiters();

// The descriptor kinds that the never-ready rules applied to the current
// call hide: all of them for a rule without a kind.
unsigned hidden_kinds();
bool hides(unsigned hidden, unsigned kinds);

// The flags a call that was given `flags` is made with: an ignore rule
// takes its own out, so that the call accepts them and applies none.
template <typename Flags>
Flags flags_applied(const rule* fault, Flags flags) {
  return fault != nullptr && fault->action == act_ignore
             ? static_cast<Flags>(flags & ~static_cast<Flags>(fault->argument))
             : flags;
}

// Makes a descriptor of `kind` by calling `make` with the flags to apply,
// unless the rule `fault` fails the call or rejects its flags, and learns
// its kind.
template <typename Flags, typename Make>
int make_descriptor(const rule* fault, descriptor_kind kind, Flags flags, Make make) {
  int result = -1;
  if (fault != nullptr && fault->action == act_reject) {
    errno = EINVAL;
  } else {
    result = with_fault<int>(fault, [&] { return make(flags_applied(fault, flags)); });
  }
  if (result >= 0) {
    learn_kind(result, kind);
  }
  return result;
}

// What fcntl with `command` and `argument` asks for, as a rule sees it: the
// seals that F_ADD_SEALS adds are its flags (sockets.cpp).
long long fcntl_flags(int command, void* argument);
// The argument fcntl is made with: an ignore rule takes its seals out of
// F_ADD_SEALS, which then succeeds without adding them.
void* fcntl_argument_applied(const rule* fault, int command, void* argument);

// The descriptor the record is written to, or -1.
int own_record_fd();

// close_range, by the C library's wrapper or syscall(), as `function`
// names it (descriptors.cpp); the record stays open.
int close_descriptor_range(function_id function, unsigned first, unsigned last, int flags);

// The signals in `set` as bits, signal n at bit n - 1, or -1 for no set.
long long signal_bits(const sigset_t* set);

// A pointer as the record writes it, "(nil)" or 0x and its hexadecimal
// digits, whatever the C library's %p writes (musl: 0 for null, and
// sixteen digits for any other).
struct pointer_text {
  char text[2 + 2 * sizeof(void*) + 1];
  explicit pointer_text(const void* pointer);
};

// Appends one line to the record; errno is left as the call set it.
__attribute__((format(printf, 2, 3))) void record(function_id function, const char* format, ...);

}  // namespace shim
