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
//                    the child's from its fork on. Actions:
//                      fail:E        the call is not made; it returns its
//                                    failure value with errno E
//                      fail-after:E  the call is made, then reported failed
//                                    with errno E
//                      count:K       a transfer returns K and moves nothing
//                      value:K       sem_getvalue stores K after the real call
//                      exit:K        _Exit ends the process with K instead
//                      signal:S      _Exit ends the process by signal S
// PROBE_SHIM_RECORD  file that gets one line per intercepted call:
//                      SIDE FUNCTION KEY=VALUE... result=R errno_before=B
//                      errno=E [fault=I]
//                    with errno as the call found it and as it left it, and
//                    I the index of the rule applied.
//
// main starts with errno at EILSEQ rather than 0, so a probe that counts on
// errno starting at 0, or resets it where it must not, shows in the record.
//
// A malformed rule ends the process with exit status 125 before main runs.
#include <dlfcn.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  fn_exit_now,
  fn_exit,
  fn_printf,
  fn_puts,
  fn_putchar,
  fn_fputs,
  fn_fwrite,
  fn_count,
};

constexpr const char* function_names[fn_count] = {
    "sem_open", "sem_unlink", "sem_getvalue", "sem_post", "sem_wait", "sem_close", "pipe",
    "fork",     "read",       "write",        "close",    "waitpid",  "_Exit",     "exit",
    "printf",   "puts",       "putchar",      "fputs",    "fwrite",
};

enum action_kind : int { act_fail, act_fail_after, act_count, act_value, act_exit, act_signal };

constexpr const char* action_names[] = {"fail", "fail-after", "count", "value", "exit", "signal"};

struct rule {
  function_id function;
  bool in_child;
  int nth;
  bool and_later;
  action_kind action;
  long argument;
};

rule rules[max_rules];
int rule_count = 0;
int call_counts[fn_count] = {};
bool in_child = false;
int record_fd = -1;
int entry_errno = 0;

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

[[noreturn]] void malformed() {
  real<void (*)(int)>("_exit")(malformed_rule_status);
  __builtin_unreachable();
}

long parse_number(const char*& text) {
  char* end = nullptr;
  const long number = std::strtol(text, &end, 0);
  if (end == text) {
    malformed();
  }
  text = end;
  return number;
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
  while (action <= act_signal && (std::strlen(action_names[action]) != action_length ||
                                  std::strncmp(action_names[action], text, action_length) != 0)) {
    ++action;
  }
  if (action > act_signal || *action_end != ':') {
    malformed();
  }
  parsed.action = static_cast<action_kind>(action);
  text = action_end + 1;
  parsed.argument = parse_number(text);
  if (text != end) {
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

// Counts this call and returns the rule that applies to it, if any.
const rule* take_fault(function_id function, int& index) {
  entry_errno = errno;
  const int nth = ++call_counts[function];
  for (index = 0; index < rule_count; ++index) {
    const rule& candidate = rules[index];
    if (candidate.function == function && candidate.in_child == in_child &&
        (nth == candidate.nth || (candidate.and_later && nth > candidate.nth))) {
      return &candidate;
    }
  }
  index = -1;
  return nullptr;
}

// Appends one line to the record; errno is left as the call set it.
void record(function_id function, int fault_index, const char* format, ...) {
  if (record_fd < 0) {
    return;
  }
  const int saved_errno = errno;
  char line[line_size];
  int length = std::snprintf(line, sizeof line, "%s %s", in_child ? "child" : "parent",
                             function_names[function]);
  va_list fields;
  va_start(fields, format);
  length +=
      std::vsnprintf(line + length, sizeof line - static_cast<size_t>(length), format, fields);
  va_end(fields);
  length += std::snprintf(line + length, sizeof line - static_cast<size_t>(length),
                          " errno_before=%d errno=%d", entry_errno, saved_errno);
  if (fault_index >= 0) {
    length += std::snprintf(line + length, sizeof line - static_cast<size_t>(length), " fault=%d",
                            fault_index);
  }
  length += std::snprintf(line + length, sizeof line - static_cast<size_t>(length), "\n");
  static auto real_write = real<ssize_t (*)(int, const void*, size_t)>("write");
  real_write(record_fd, line, static_cast<size_t>(length));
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
  int fault_index = -1;
  const rule* fault = take_fault(function, fault_index);
  ssize_t result = 0;
  if (fault != nullptr && fault->action == act_count) {
    result = static_cast<ssize_t>(fault->argument);
  } else if (function == fn_read) {
    static auto real_read = real<ssize_t (*)(int, void*, size_t)>("read");
    result = with_fault<ssize_t>(fault, [&] { return real_read(fd, buffer, count); });
  } else {
    static auto real_write = real<ssize_t (*)(int, const void*, size_t)>("write");
    result = with_fault<ssize_t>(fault, [&] { return real_write(fd, buffer, count); });
  }
  const int first_byte = count > 0 ? *static_cast<const unsigned char*>(buffer) : -1;
  if (function == fn_write) {
    record(function, fault_index, " fd=%d count=%zu byte=0x%02x result=%zd", fd, count, first_byte,
           result);
  } else {
    record(function, fault_index, " fd=%d count=%zu result=%zd", fd, count, result);
  }
  return result;
}

int simple_call(function_id function, const char* fields, int (*call)(sem_t*), sem_t* handle) {
  int fault_index = -1;
  const rule* fault = take_fault(function, fault_index);
  const int result = with_fault<int>(fault, [&] { return call(handle); });
  record(function, fault_index, "%s result=%d", fields, result);
  return result;
}

void record_output(function_id function) {
  int fault_index = -1;
  take_fault(function, fault_index);
  record(function, fault_index, "");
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
  int fault_index = -1;
  const rule* fault = take_fault(fn_sem_open, fault_index);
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
    record(fn_sem_open, fault_index, " name=%s oflag=0x%x mode=0%o value=%u result=%s", name, oflag,
           mode, value, outcome);
  } else {
    record(fn_sem_open, fault_index, " name=%s oflag=0x%x result=%s", name, oflag, outcome);
  }
  return result;
}

int sem_unlink(const char* name) noexcept {
  static auto real_sem_unlink = real<int (*)(const char*)>("sem_unlink");
  int fault_index = -1;
  const rule* fault = take_fault(fn_sem_unlink, fault_index);
  const int result = with_fault<int>(fault, [&] { return real_sem_unlink(name); });
  record(fn_sem_unlink, fault_index, " name=%s result=%d", name, result);
  return result;
}

int sem_getvalue(sem_t* handle, int* value) noexcept {
  static auto real_sem_getvalue = real<int (*)(sem_t*, int*)>("sem_getvalue");
  int fault_index = -1;
  const rule* fault = take_fault(fn_sem_getvalue, fault_index);
  const int result = with_fault<int>(fault, [&] { return real_sem_getvalue(handle, value); });
  if (fault != nullptr && fault->action == act_value) {
    *value = static_cast<int>(fault->argument);
  }
  record(fn_sem_getvalue, fault_index, " value=%d result=%d", *value, result);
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
  int fault_index = -1;
  const rule* fault = take_fault(fn_pipe, fault_index);
  const int result = with_fault<int>(fault, [&] { return real_pipe(fds); });
  if (result < 0) {
    record(fn_pipe, fault_index, " result=%d", result);
  } else {
    record(fn_pipe, fault_index, " read_fd=%d write_fd=%d result=%d", fds[0], fds[1], result);
  }
  return result;
}

pid_t fork() noexcept {
  static auto real_fork = real<pid_t (*)()>("fork");
  int fault_index = -1;
  const rule* fault = take_fault(fn_fork, fault_index);
  const pid_t result = with_fault<pid_t>(fault, [&] { return real_fork(); });
  if (result == 0) {
    in_child = true;
    for (int& count : call_counts) {
      count = 0;
    }
  }
  record(fn_fork, fault_index, " result=%d", result);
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
  int fault_index = -1;
  const rule* fault = take_fault(fn_close, fault_index);
  const int result = with_fault<int>(fault, [&] { return real_close(fd); });
  record(fn_close, fault_index, " fd=%d result=%d", fd, result);
  return result;
}

pid_t waitpid(pid_t pid, int* status, int options) {
  static auto real_waitpid = real<pid_t (*)(pid_t, int*, int)>("waitpid");
  int fault_index = -1;
  const rule* fault = take_fault(fn_waitpid, fault_index);
  const pid_t result = with_fault<pid_t>(fault, [&] { return real_waitpid(pid, status, options); });
  record(fn_waitpid, fault_index, " pid=%d options=%d status=%d result=%d", pid, options,
         result > 0 && status != nullptr ? *status : -1, result);
  return result;
}

[[noreturn]] void _Exit(int status) noexcept {
  static auto real_exit_now = real<void (*)(int)>("_Exit");
  int fault_index = -1;
  const rule* fault = take_fault(fn_exit_now, fault_index);
  record(fn_exit_now, fault_index, " status=%d", status);
  if (fault != nullptr && fault->action == act_signal) {
    const int signal_number = static_cast<int>(fault->argument);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
  }
  real_exit_now(fault != nullptr && fault->action == act_exit ? static_cast<int>(fault->argument)
                                                              : status);
  __builtin_unreachable();
}

[[noreturn]] void exit(int status) noexcept {
  static auto real_exit = real<void (*)(int)>("exit");
  int fault_index = -1;
  take_fault(fn_exit, fault_index);
  record(fn_exit, fault_index, " status=%d", status);
  real_exit(status);
  __builtin_unreachable();
}

// The output calls are only recorded, so a test sees who printed and when.
int printf(const char* format, ...) {
  record_output(fn_printf);
  va_list arguments;
  va_start(arguments, format);
  const int result = std::vprintf(format, arguments);
  va_end(arguments);
  return result;
}

// The fortified printf that _FORTIFY_SOURCE builds call instead of printf.
int __printf_chk(int /*flag*/, const char* format, ...) {
  record_output(fn_printf);
  va_list arguments;
  va_start(arguments, format);
  const int result = std::vprintf(format, arguments);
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
