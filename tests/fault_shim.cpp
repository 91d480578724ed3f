// Test-only fault injector, preloaded into a probe under test. It interposes
// the libc calls the probes make, applies the faults a test asks for and
// records every call. It never writes to the probe's standard output or
// standard error.
//
// PROBE_SHIM_FAULTS  rules separated by ';', each
//                      FUNCTION[@parent|@child][#N[+]]=ACTION[:ARGUMENT]
//                    applying to the N-th call (N and later with '+'; the
//                    first when #N is left out) that the parent (the default)
//                    or the forked child makes. Calls are counted per process,
//                    the child's from its fork on. An ARGUMENT is a number
//                    or a platform constant by name (fail:EAGAIN,
//                    signal:SIGKILL, ssi_code:SI_QUEUE; platform_names.h
//                    lists them), which stands for this platform's value.
//                    Actions, each for the calls it names:
//                      fail:E        the call is not made; it returns its
//                                    failure value with errno E
//                      fail-after:E  the call is made, then reported failed
//                                    with errno E (not sem_open or mmap)
//                      count:K       a read or write returns K and moves
//                                    nothing
//                      value:K       sem_getvalue stores K after the real
//                                    call; an 8-byte read delivers K without
//                                    reading; getppid returns K, and from
//                                    then on the process's kill is made
//                                    only to its real parent (any other
//                                    target fails with EPERM, unsent), so
//                                    that a forged ID never signals anyone
//                      no-reset      an 8-byte read gives its value back to
//                                    the counter it read, so the count stays
//                      word:K        mmap gives a private anonymous mapping,
//                                    shared with nothing, whose first 32-bit
//                                    word is K
//                      exit:K        _Exit ends the process with K instead
//                      signal:S      _Exit ends the process by signal S,
//                                    unblocked first
//                      ssi_signo:K   a 128-byte read that delivers a whole
//                      ssi_code:K    signal-descriptor record delivers it
//                                    with that field K
//                      si_code:K     waitid reports the child with that
//                      si_status:K   field K
//                      untouched     waitid succeeds and leaves the record
//                                    as it found it; sem_getvalue succeeds
//                                    and stores nothing
//                      status:K      waitpid stores K as the child's wait
//                                    status after the real call
//                      delay:MS      any call is made MS milliseconds late
// PROBE_SHIM_RECORD  file that gets one line per intercepted call:
//                      SIDE FUNCTION KEY=VALUE... result=R errno_before=B
//                      errno=E [fault=I,...]
//                    with errno as the call found it and as it left it, and
//                    the indexes of the rules that applied. The first rule
//                    that applies decides the call; the others can only
//                    forge fields or delay it.
//
// main starts with errno at EILSEQ rather than 0, so a probe that counts on
// errno starting at 0, or resets it where it must not, shows in the record.
//
// A malformed rule ends the process with exit status 125 before main runs:
// an unknown function, action or name, or an action for a call it does not
// name. So does, at the call, a rule that cannot do what it says there: a
// counter or record forgery on a read of another size, or a signal that
// leaves the process alive.
#include <dlfcn.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform_names.h"

namespace {

constexpr int malformed_rule_status = 125;
constexpr int record_fd_floor = 100;
constexpr int max_rules = 16;
constexpr size_t line_size = 512;
constexpr int start_errno = EILSEQ;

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

// clang-format off
constexpr const char* function_names[] = {
    "sem_open", "sem_unlink", "sem_getvalue", "sem_post", "sem_wait", "sem_close",
    "pipe", "fork", "read", "write", "close", "waitpid",
    "sigemptyset", "sigaddset", "sigprocmask", "signalfd", "getpid", "getppid", "kill",
    "waitid",
    "shm_open", "shm_unlink", "ftruncate", "mmap", "munmap",
    "eventfd", "timerfd_create", "timerfd_settime", "nanosleep",
    "_Exit", "exit", "printf", "puts", "putchar", "fputs", "fwrite",
};
// clang-format on
static_assert(sizeof function_names / sizeof *function_names == fn_count);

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
  act_kinds,
};

constexpr const char* action_names[] = {
    "fail",    "fail-after", "count",     "value", "exit",     "signal", "ssi_signo", "ssi_code",
    "si_code", "si_status",  "untouched", "delay", "no-reset", "word",   "status",
};
static_assert(sizeof action_names / sizeof *action_names == act_kinds);

struct rule {
  function_id function;
  bool in_child;
  int nth;
  bool and_later;
  action_kind action;
  long long argument;
};

rule rules[max_rules];
int rule_count = 0;
int call_counts[fn_count] = {};
bool in_child = false;
bool parent_forged = false;  // getppid has returned a forged ID
int record_fd = -1;
int entry_errno = 0;
unsigned applied_rules = 0;  // one bit per rule that applies to the current call

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

[[noreturn]] void malformed() {
  real<void (*)(int)>("_exit")(malformed_rule_status);
  __builtin_unreachable();
}

// A number as its 64 bits: "-1" and "0xFFFFFFFFFFFFFFFF" are the same.
long long parse_number(const char*& text) {
  char* end = nullptr;
  const auto number = static_cast<long long>(std::strtoull(text, &end, 0));
  if (end == text) {
    malformed();
  }
  text = end;
  return number;
}

// A number, or a platform constant by name ("EAGAIN", "SIGKILL"), which
// stands for this platform's value of it.
long long parse_argument(const char*& text) {
  const char* name_end = text;
  while (*name_end == '_' || (*name_end >= 'A' && *name_end <= 'Z') ||
         (name_end != text && *name_end >= '0' && *name_end <= '9')) {
    ++name_end;
  }
  if (name_end == text) {
    return parse_number(text);
  }
  int value = 0;
  if (!find_platform_name(text, static_cast<size_t>(name_end - text), value)) {
    malformed();
  }
  text = name_end;
  return value;
}

constexpr unsigned action_bit(action_kind action) { return 1U << action; }

// The actions that mean something for each function; any other pairing is
// a malformed rule rather than one that applies and does nothing.
unsigned actions_for(function_id function) {
  constexpr unsigned delayed = action_bit(act_delay);
  constexpr unsigned failed = delayed | action_bit(act_fail) | action_bit(act_fail_after);
  switch (function) {
    case fn_sem_open:
    case fn_mmap:
      // They return a handle or a mapping, and fail only without being made.
      return delayed | action_bit(act_fail) | (function == fn_mmap ? action_bit(act_word) : 0);
    case fn_sem_getvalue:
      return failed | action_bit(act_value) | action_bit(act_untouched);
    case fn_waitpid:
      return failed | action_bit(act_status);
    case fn_read:
      return failed | action_bit(act_count) | action_bit(act_value) | action_bit(act_no_reset) |
             action_bit(act_ssi_signo) | action_bit(act_ssi_code);
    case fn_write:
      return failed | action_bit(act_count);
    case fn_waitid:
      return failed | action_bit(act_si_code) | action_bit(act_si_status) |
             action_bit(act_untouched);
    case fn_exit_now:
      return delayed | action_bit(act_exit) | action_bit(act_signal);
    case fn_getppid:
      return delayed | action_bit(act_value);
    case fn_getpid:
    case fn_exit:
    case fn_printf:
    case fn_puts:
    case fn_putchar:
    case fn_fputs:
    case fn_fwrite:
      return delayed;
    default:
      return failed;
  }
}

// Parses one rule from `text` up to `end`.
rule parse_rule(const char* text, const char* end) {
  rule parsed{};
  const char* name_end = text;
  while (name_end < end && *name_end != '@' && *name_end != '#' && *name_end != '=') {
    ++name_end;
  }
  const auto name_length = static_cast<size_t>(name_end - text);
  int function = 0;
  while (function < fn_count && (std::strlen(function_names[function]) != name_length ||
                                 std::strncmp(function_names[function], text, name_length) != 0)) {
    ++function;
  }
  if (function == fn_count) {
    malformed();
  }
  parsed.function = static_cast<function_id>(function);
  text = name_end;
  if (*text == '@') {
    if (std::strncmp(text, "@child", 6) == 0) {
      parsed.in_child = true;
      text += 6;
    } else if (std::strncmp(text, "@parent", 7) == 0) {
      text += 7;
    } else {
      malformed();
    }
  }
  parsed.nth = 1;
  if (*text == '#') {
    ++text;
    parsed.nth = static_cast<int>(parse_number(text));
    if (*text == '+') {
      parsed.and_later = true;
      ++text;
    }
  }
  if (*text != '=') {
    malformed();
  }
  ++text;
  const char* action_end = text;
  while (action_end < end && *action_end != ':') {
    ++action_end;
  }
  const auto action_length = static_cast<size_t>(action_end - text);
  int action = 0;
  while (action < act_kinds && (std::strlen(action_names[action]) != action_length ||
                                std::strncmp(action_names[action], text, action_length) != 0)) {
    ++action;
  }
  const bool takes_argument = action != act_untouched && action != act_no_reset;
  if (action == act_kinds || (*action_end == ':') != takes_argument ||
      (actions_for(parsed.function) & action_bit(static_cast<action_kind>(action))) == 0) {
    malformed();
  }
  parsed.action = static_cast<action_kind>(action);
  text = action_end;
  if (*text == ':') {
    ++text;
    parsed.argument = parse_argument(text);
  }
  if (text != end ||
      (parsed.action == act_signal && (parsed.argument < 1 || parsed.argument >= NSIG))) {
    malformed();
  }
  return parsed;
}

__attribute__((constructor)) void load_settings() {
  if (const char* path = std::getenv("PROBE_SHIM_RECORD"); path != nullptr) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      malformed();
    }
    // Out of the way of the descriptors the probe gets, so its numbers stay
    // what they are without the shim.
    record_fd = fcntl(fd, F_DUPFD_CLOEXEC, record_fd_floor);
    real<int (*)(int)>("close")(fd);
  }
  const char* text = std::getenv("PROBE_SHIM_FAULTS");
  while (text != nullptr && *text != '\0') {
    const char* end = std::strchr(text, ';');
    if (end == nullptr) {
      end = text + std::strlen(text);
    }
    if (end != text) {
      if (rule_count == max_rules) {
        malformed();
      }
      rules[rule_count++] = parse_rule(text, end);
    }
    text = *end == ';' ? end + 1 : end;
  }
  errno = start_errno;
}

// Counts this call and returns the first rule that applies to it, if any.
// Every rule that applies is marked applied for the record, and may forge a
// field of its own; a delay is served here, before the call.
const rule* take_fault(function_id function) {
  entry_errno = errno;
  applied_rules = 0;
  const rule* first = nullptr;
  const int nth = ++call_counts[function];
  for (int index = 0; index < rule_count; ++index) {
    const rule& candidate = rules[index];
    if (candidate.function == function && candidate.in_child == in_child &&
        (nth == candidate.nth || (candidate.and_later && nth > candidate.nth))) {
      applied_rules |= 1U << index;
      if (candidate.action == act_delay) {
        constexpr long nanoseconds_per_millisecond = 1000000;
        const timespec pause{
            static_cast<time_t>(candidate.argument / 1000),
            static_cast<long>(candidate.argument % 1000) * nanoseconds_per_millisecond};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
        errno = entry_errno;
      }
      first = first == nullptr ? &candidate : first;
    }
  }
  return first;
}

// Calls `use` with each rule that applies to the current call.
template <typename Use>
void each_applied(Use use) {
  for (int index = 0; index < rule_count; ++index) {
    if ((applied_rules & (1U << index)) != 0) {
      use(rules[index]);
    }
  }
}

// The signals in `set` as bits, signal n at bit n - 1, or -1 for no set.
long long signal_bits(const sigset_t* set) {
  if (set == nullptr) {
    return -1;
  }
  unsigned long long bits = 0;
  for (int signal_number = 1; signal_number <= 64; ++signal_number) {
    if (sigismember(set, signal_number) == 1) {
      bits |= 1ULL << (signal_number - 1);
    }
  }
  return static_cast<long long>(bits);
}

// A record line being built. What does not fit is cut off, and the line
// still ends with its newline.
struct record_line {
  char text[line_size];
  size_t length = 0;

  void append_list(const char* format, va_list arguments) {
    const int written = std::vsnprintf(text + length, sizeof text - length, format, arguments);
    if (written > 0) {
      length += static_cast<size_t>(written);
      length = length < sizeof text - 1 ? length : sizeof text - 1;
    }
  }

  __attribute__((format(printf, 2, 3))) void append(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    append_list(format, arguments);
    va_end(arguments);
  }
};

// Appends one line to the record; errno is left as the call set it.
void record(function_id function, const char* format, ...) {
  if (record_fd < 0) {
    return;
  }
  const int saved_errno = errno;
  record_line line;
  line.append("%s %s", in_child ? "child" : "parent", function_names[function]);
  va_list fields;
  va_start(fields, format);
  line.append_list(format, fields);
  va_end(fields);
  line.append(" errno_before=%d errno=%d", entry_errno, saved_errno);
  const char* separator = " fault=";
  for (int index = 0; index < rule_count; ++index) {
    if ((applied_rules & (1U << index)) != 0) {
      line.append("%s%d", separator, index);
      separator = ",";
    }
  }
  line.text[line.length++] = '\n';
  static auto real_write = real<ssize_t (*)(int, const void*, size_t)>("write");
  real_write(record_fd, line.text, line.length);
  errno = saved_errno;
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

ssize_t transfer(function_id function, int fd, void* buffer, size_t count) {
  static auto real_read = real<ssize_t (*)(int, void*, size_t)>("read");
  static auto real_write = real<ssize_t (*)(int, const void*, size_t)>("write");
  constexpr size_t counter_size = sizeof(uint64_t);
  const rule* fault = take_fault(function);
  // Forging a counter or a signal record means nothing for a transfer of
  // another size.
  each_applied([&](const rule& applied) {
    const bool counter_forgery = applied.action == act_value || applied.action == act_no_reset;
    const bool record_forgery = applied.action == act_ssi_signo || applied.action == act_ssi_code;
    if ((counter_forgery && count != counter_size) ||
        (record_forgery && count != sizeof(signalfd_siginfo))) {
      malformed();
    }
  });
  ssize_t result = 0;
  if (fault != nullptr && fault->action == act_count) {
    result = static_cast<ssize_t>(fault->argument);
  } else if (fault != nullptr && fault->action == act_value && function == fn_read &&
             count == counter_size) {
    const auto forged = static_cast<uint64_t>(fault->argument);
    std::memcpy(buffer, &forged, counter_size);
    result = counter_size;
  } else if (fault != nullptr && fault->action == act_no_reset && function == fn_read) {
    result = real_read(fd, buffer, count);
    if (result == counter_size) {
      const int read_errno = errno;
      real_write(fd, buffer, counter_size);
      errno = read_errno;
    }
  } else if (function == fn_read) {
    result = with_fault<ssize_t>(fault, [&] { return real_read(fd, buffer, count); });
    if (result == sizeof(signalfd_siginfo)) {
      auto* record = static_cast<signalfd_siginfo*>(buffer);
      each_applied([&](const rule& forgery) {
        if (forgery.action == act_ssi_signo) {
          record->ssi_signo = static_cast<uint32_t>(forgery.argument);
        } else if (forgery.action == act_ssi_code) {
          record->ssi_code = static_cast<int32_t>(forgery.argument);
        }
      });
    }
  } else {
    result = with_fault<ssize_t>(fault, [&] { return real_write(fd, buffer, count); });
  }
  // What the transfer carried: the first byte, and an 8-byte counter whole.
  const bool moved = function == fn_write || result > 0;
  const int first_byte = count > 0 && moved ? *static_cast<const unsigned char*>(buffer) : -1;
  uint64_t counter = 0;
  if (count == counter_size && (function == fn_write || result == counter_size)) {
    std::memcpy(&counter, buffer, counter_size);
  }
  record(function, " fd=%d count=%zu byte=0x%02x value=%llu result=%zd", fd, count, first_byte,
         static_cast<unsigned long long>(counter), result);
  return result;
}

int simple_call(function_id function, const char* fields, int (*call)(sem_t*), sem_t* handle) {
  const rule* fault = take_fault(function);
  const int result = with_fault<int>(fault, [&] { return call(handle); });
  record(function, "%s result=%d", fields, result);
  return result;
}

void record_output(function_id function) {
  take_fault(function);
  record(function, "");
}

int recorded_vprintf(const char* format, va_list arguments) {
  record_output(fn_printf);
  return std::vprintf(format, arguments);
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

int pipe(int fds[2]) noexcept {
  static auto real_pipe = real<int (*)(int*)>("pipe");
  const rule* fault = take_fault(fn_pipe);
  const int result = with_fault<int>(fault, [&] { return real_pipe(fds); });
  if (result < 0) {
    record(fn_pipe, " result=%d", result);
  } else {
    record(fn_pipe, " read_fd=%d write_fd=%d result=%d", fds[0], fds[1], result);
  }
  return result;
}

pid_t fork() noexcept {
  static auto real_fork = real<pid_t (*)()>("fork");
  const rule* fault = take_fault(fn_fork);
  const pid_t result = with_fault<pid_t>(fault, [&] { return real_fork(); });
  if (result == 0) {
    in_child = true;
    for (int& count : call_counts) {
      count = 0;
    }
  }
  record(fn_fork, " result=%d", result);
  return result;
}

ssize_t read(int fd, void* buffer, size_t count) { return transfer(fn_read, fd, buffer, count); }

// The fortified read that _FORTIFY_SOURCE builds call instead of read.
ssize_t __read_chk(int fd, void* buffer, size_t count, size_t /*buffer_size*/) {
  return transfer(fn_read, fd, buffer, count);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  return transfer(fn_write, fd, const_cast<void*>(buffer), count);
}

int close(int fd) {
  static auto real_close = real<int (*)(int)>("close");
  const rule* fault = take_fault(fn_close);
  const int result = with_fault<int>(fault, [&] { return real_close(fd); });
  record(fn_close, " fd=%d result=%d", fd, result);
  return result;
}

pid_t waitpid(pid_t pid, int* status, int options) {
  static auto real_waitpid = real<pid_t (*)(pid_t, int*, int)>("waitpid");
  const rule* fault = take_fault(fn_waitpid);
  const pid_t result = with_fault<pid_t>(fault, [&] { return real_waitpid(pid, status, options); });
  if (result > 0 && status != nullptr && fault != nullptr && fault->action == act_status) {
    *status = static_cast<int>(fault->argument);
  }
  record(fn_waitpid, " pid=%d options=%d status=%d result=%d", pid, options,
         result > 0 && status != nullptr ? *status : -1, result);
  return result;
}

int sigemptyset(sigset_t* set) noexcept {
  static auto real_sigemptyset = real<int (*)(sigset_t*)>("sigemptyset");
  const rule* fault = take_fault(fn_sigemptyset);
  const int result = with_fault<int>(fault, [&] { return real_sigemptyset(set); });
  record(fn_sigemptyset, " result=%d", result);
  return result;
}

int sigaddset(sigset_t* set, int signal_number) noexcept {
  static auto real_sigaddset = real<int (*)(sigset_t*, int)>("sigaddset");
  const rule* fault = take_fault(fn_sigaddset);
  const int result = with_fault<int>(fault, [&] { return real_sigaddset(set, signal_number); });
  record(fn_sigaddset, " signal=%d result=%d", signal_number, result);
  return result;
}

int sigprocmask(int how, const sigset_t* set, sigset_t* old_set) noexcept {
  static auto real_sigprocmask = real<int (*)(int, const sigset_t*, sigset_t*)>("sigprocmask");
  const rule* fault = take_fault(fn_sigprocmask);
  const int result = with_fault<int>(fault, [&] { return real_sigprocmask(how, set, old_set); });
  record(fn_sigprocmask, " how=%d set=%lld old=%lld result=%d", how, signal_bits(set),
         signal_bits(old_set), result);
  return result;
}

int signalfd(int fd, const sigset_t* mask, int flags) noexcept {
  static auto real_signalfd = real<int (*)(int, const sigset_t*, int)>("signalfd");
  const rule* fault = take_fault(fn_signalfd);
  const int result = with_fault<int>(fault, [&] { return real_signalfd(fd, mask, flags); });
  record(fn_signalfd, " fd=%d mask=%lld flags=%d result=%d", fd, signal_bits(mask), flags, result);
  return result;
}

pid_t getpid() noexcept {
  static auto real_getpid = real<pid_t (*)()>("getpid");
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
    parent_forged = true;
  }
  record(fn_getppid, " result=%d", result);
  return result;
}

int kill(pid_t pid, int signal_number) noexcept {
  static auto real_kill = real<int (*)(pid_t, int)>("kill");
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

int waitid(idtype_t id_type, id_t id, siginfo_t* info, int options) {
  static auto real_waitid = real<int (*)(idtype_t, id_t, siginfo_t*, int)>("waitid");
  const rule* fault = take_fault(fn_waitid);
  bool zeroed = true;
  for (size_t offset = 0; offset < sizeof *info; ++offset) {
    zeroed = zeroed && reinterpret_cast<const unsigned char*>(info)[offset] == 0;
  }
  siginfo_t scratch{};
  siginfo_t* target = fault != nullptr && fault->action == act_untouched ? &scratch : info;
  const int result =
      with_fault<int>(fault, [&] { return real_waitid(id_type, id, target, options); });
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

int shm_open(const char* name, int oflag, mode_t mode) noexcept {
  static auto real_shm_open = real<int (*)(const char*, int, mode_t)>("shm_open");
  const rule* fault = take_fault(fn_shm_open);
  const int result = with_fault<int>(fault, [&] { return real_shm_open(name, oflag, mode); });
  record(fn_shm_open, " name=%s oflag=0x%x mode=0%o result=%d", name, oflag, mode, result);
  return result;
}

int shm_unlink(const char* name) noexcept {
  static auto real_shm_unlink = real<int (*)(const char*)>("shm_unlink");
  const rule* fault = take_fault(fn_shm_unlink);
  const int result = with_fault<int>(fault, [&] { return real_shm_unlink(name); });
  record(fn_shm_unlink, " name=%s result=%d", name, result);
  return result;
}

int ftruncate(int fd, off_t length) noexcept {
  static auto real_ftruncate = real<int (*)(int, off_t)>("ftruncate");
  const rule* fault = take_fault(fn_ftruncate);
  const int result = with_fault<int>(fault, [&] { return real_ftruncate(fd, length); });
  record(fn_ftruncate, " fd=%d length=%lld result=%d", fd, static_cast<long long>(length), result);
  return result;
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) noexcept {
  static auto real_mmap = real<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
  const rule* fault = take_fault(fn_mmap);
  void* result = MAP_FAILED;
  if (fault != nullptr && fault->action == act_fail) {
    errno = static_cast<int>(fault->argument);
  } else if (fault != nullptr && fault->action == act_word) {
    result = real_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (result != MAP_FAILED) {
      *static_cast<uint32_t*>(result) = static_cast<uint32_t>(fault->argument);
    }
  } else {
    result = real_mmap(address, length, protection, flags, fd, offset);
  }
  const unsigned word = result == MAP_FAILED ? 0 : *static_cast<const uint32_t*>(result);
  record(fn_mmap,
         " address=%p length=%zu prot=0x%x flags=0x%x fd=%d offset=%lld word=0x%08x result=%p",
         address, length, protection, flags, fd, static_cast<long long>(offset), word, result);
  return result;
}

int munmap(void* address, size_t length) noexcept {
  static auto real_munmap = real<int (*)(void*, size_t)>("munmap");
  const rule* fault = take_fault(fn_munmap);
  const int result = with_fault<int>(fault, [&] { return real_munmap(address, length); });
  record(fn_munmap, " address=%p length=%zu result=%d", address, length, result);
  return result;
}

int eventfd(unsigned count, int flags) noexcept {
  static auto real_eventfd = real<int (*)(unsigned, int)>("eventfd");
  const rule* fault = take_fault(fn_eventfd);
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
  const int result = with_fault<int>(fault, [&] { return real_nanosleep(request, remainder); });
  record(fn_nanosleep, " request=%lld.%09ld remainder=%s result=%d",
         static_cast<long long>(request->tv_sec), request->tv_nsec,
         remainder == nullptr ? "null" : "given", result);
  return result;
}

[[noreturn]] void _Exit(int status) noexcept {
  static auto real_exit_now = real<void (*)(int)>("_Exit");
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
  static auto real_exit = real<void (*)(int)>("exit");
  take_fault(fn_exit);
  record(fn_exit, " status=%d", status);
  real_exit(status);
  __builtin_unreachable();
}

// The output calls are only recorded, so a test sees who printed and when.
int printf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = recorded_vprintf(format, arguments);
  va_end(arguments);
  return result;
}

// The fortified printf that _FORTIFY_SOURCE builds call instead of printf;
// the check it adds is libc's business, not the probe's.
int __printf_chk(int /*flag*/, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = recorded_vprintf(format, arguments);
  va_end(arguments);
  return result;
}

int puts(const char* text) {
  static auto real_puts = real<int (*)(const char*)>("puts");
  record_output(fn_puts);
  return real_puts(text);
}

int putchar(int character) {
  static auto real_putchar = real<int (*)(int)>("putchar");
  record_output(fn_putchar);
  return real_putchar(character);
}

int fputs(const char* text, FILE* stream) {
  static auto real_fputs = real<int (*)(const char*, FILE*)>("fputs");
  record_output(fn_fputs);
  return real_fputs(text, stream);
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  static auto real_fwrite = real<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
  record_output(fn_fwrite);
  return real_fwrite(data, size, count, stream);
}

}  // extern "C"
