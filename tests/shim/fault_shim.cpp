// Test-only fault injector, preloaded into a probe under test. It interposes
// the libc calls the probes make, applies the faults a test asks for and
// records every call. It never writes to the probe's standard output or
// standard error. This file reads the rules and keeps the record; the calls
// of each facility are interposed in the other files of this folder.
//
// PROBE_SHIM_FAULTS  rules separated by ';', each
//                      FUNCTION[[KIND]][@parent|@child][#N[+]]=ACTION[:ARGUMENT]
//                    applying to the N-th call (N and later with '+'; the
//                    first when #N is left out) that the parent (the default)
//                    or the forked child makes. Calls are counted per process,
//                    the child's from its fork on, whatever thread makes
//                    them. An ARGUMENT is a number or a platform constant by
//                    name (fail:EAGAIN, signal:SIGKILL, ssi_code:SI_QUEUE;
//                    platform_names.h lists them), which stands for this
//                    platform's value; flags join with '|'
//                    (reject:SFD_NONBLOCK|SFD_CLOEXEC).
//                    A KIND limits the rule to calls that name a descriptor
//                    or handle of that kind, and #N then counts only those:
//                    read[eventfd]#2 is the second read of an event counter.
//                    The kinds, each learned where the shim sees it made:
//                      signalfd timerfd eventfd  made by the call of that name
//                      pidfd   by pidfd_open or SYS_pidfd_open; a waitid
//                              by P_PIDFD names one, made where it may
//                      shm     by shm_open
//                      sem     a handle sem_open returned
//                      socket  by socket, accept4 or accept
//                      memfd   by memfd_create
//                    A call names the descriptor it reads, writes, closes,
//                    controls (fcntl), stats, truncates, maps, arms, adds
//                    to an epoll set, binds, listens on, names
//                    (getsockname), connects, or sends or receives a
//                    message on; poll and ppoll name every descriptor
//                    they watch, and epoll_wait every descriptor its set
//                    watches. The calls that make a descriptor, and those
//                    that name none, take no kind.
//                    Actions, each for the calls it names:
//                      fail:E        the call is not made; it returns its
//                                    failure value with errno E
//                      fail-after:E  the call is made, then reported failed
//                                    with errno E (not sem_open or mmap)
//                      count:K       a read, write or sendmsg returns K and
//                                    moves nothing
//                      count-after:K a read or write is made, waiting as it
//                                    would, then returns K
//                      value:K       sem_getvalue stores K after the real
//                                    call; an 8-byte read, a wider read of
//                                    an event counter (which fills 8) or
//                                    eventfd_read delivers K without
//                                    reading; fcntl is made and returns
//                                    K; getppid
//                                    returns K, and from then on the
//                                    process's kill is made only to its
//                                    real parent (any other target fails
//                                    with EPERM, unsent), so that a forged
//                                    ID never signals anyone
//                      no-reset      such a read or eventfd_read gives
//                                    its value back to the counter it read,
//                                    so the count stays
//                      word:K        mmap gives a private anonymous mapping,
//                                    shared with nothing, whose first 32-bit
//                                    word is K
//                      exit:K        _Exit ends the process with K instead
//                      signal:S      _Exit ends the process by signal S,
//                                    unblocked first
//                      ssi_signo:K   a 128-byte read that delivers a whole
//                      ssi_code:K    signal-descriptor record delivers it
//                                    with that field K
//                      si_code:K     waitid or SYS_waitid reports the child
//                      si_status:K   with that field K
//                      untouched     waitid or SYS_waitid succeeds and
//                                    leaves the record as it found it;
//                                    sem_getvalue succeeds and stores
//                                    nothing; close_range or
//                                    SYS_close_range returns 0 and closes
//                                    nothing
//                      status:K      waitpid stores K as the child's wait
//                                    status after the real call
//                      killed-as-exited  waitpid reports a child that a
//                                    signal ended as exited, with the
//                                    signal's number as its exit code, as
//                                    waitid does under si_code:CLD_EXITED
//                      never-ready   poll, ppoll and epoll_wait never report
//                                    the descriptors of the rule's kind (any
//                                    descriptor without a kind) ready: the
//                                    call waits as if they were not
//                      relative      timerfd_settime given TFD_TIMER_ABSTIME
//                                    takes its time as relative to now
//                      reject:FLAGS  signalfd, timerfd_create, eventfd,
//                                    pidfd_open, SYS_pidfd_open,
//                                    timerfd_settime, socket (in its type),
//                                    accept4, recvmsg or memfd_create
//                                    given any of FLAGS fails with EINVAL,
//                                    unmade
//                      ignore:FLAGS  signalfd, timerfd_create, eventfd,
//                                    epoll_create1, pidfd_open,
//                                    SYS_pidfd_open, socket (in its type),
//                                    accept4, memfd_create or pipe2 given any of
//                                    FLAGS succeeds as if without them:
//                                    the descriptor is made blocking, kept
//                                    across exec, or (MFD_ALLOW_SEALING)
//                                    refuses every seal with EPERM;
//                                    recvmsg given MSG_CMSG_CLOEXEC
//                                    delivers descriptors kept across
//                                    exec; fcntl F_ADD_SEALS given any of
//                                    FLAGS among its seals returns 0 and
//                                    adds only the others
//                      drop-rights   recvmsg is made, and the descriptors
//                                    it received are closed and its
//                                    control data dropped: the message
//                                    comes with its bytes alone
//                      truncate-rights  the same, and recvmsg reports
//                                    MSG_CTRUNC, as if the control data
//                                    had not fitted
//                      cmsg_level:K  recvmsg is made, and its first control
//                      cmsg_type:K   message comes with that field K
//                      cmsg_len:K
//                      size:K        fstat reports size K; getsockname
//                                    reports an address of K bytes
//                      expire        a wait with a timeout other than zero
//                                    times out at once: sem_timedwait is
//                                    made as sem_trywait and reports a wait
//                                    it would need with ETIMEDOUT; poll,
//                                    ppoll and epoll_wait are made with
//                                    timeout 0
//                      revents:FLAGS poll and ppoll report every descriptor
//                                    they found ready with events FLAGS
//                                    instead of the kernel's
//                      wake-at-timeout  poll, ppoll and epoll_wait are
//                                    woken by nothing but their timeout:
//                                    they sleep it through (for ever
//                                    without one, until a signal is
//                                    handled: EINTR) and then look without
//                                    waiting; sem_timedwait takes a count
//                                    that is there at once, and otherwise
//                                    sleeps until its deadline, whatever
//                                    is posted meanwhile, and then tries
//                                    (ETIMEDOUT if it finds none)
//                      whole-seconds sem_timedwait keeps its deadline to
//                                    whole seconds: one within a second is
//                                    taken as the next whole second
//                      no-op:OP      epoll_ctl given operation OP
//                                    (EPOLL_CTL_MOD, EPOLL_CTL_DEL)
//                                    returns 0 and changes nothing
//                      reported-once poll, ppoll and epoll_wait report a
//                                    descriptor of the rule's kind (any
//                                    without one) ready once: a level left
//                                    as it was stays unreported until the
//                                    process reads, writes, arms or
//                                    watches anew the descriptor or a copy
//                                    fcntl made of it
//                      keep-armed    timerfd_settime of a timer that is
//                                    armed returns 0 and leaves it as it
//                                    was: neither disarmed nor re-armed
//                      other-clock   timerfd_create given CLOCK_MONOTONIC
//                                    makes the timer on CLOCK_REALTIME, and
//                                    the reverse, so that its absolute
//                                    times are read on the other clock;
//                                    sem_timedwait reads its deadline on
//                                    CLOCK_MONOTONIC, where a realtime
//                                    deadline lies decades ahead
//                      wake-late:MS  poll, ppoll and epoll_wait that find
//                                    something ready wake MS milliseconds
//                                    later than they would, but no later
//                                    than their timeout; one that does not
//                                    wait (timeout 0) is not late
//                      waiters       sem_getvalue that finds a count of 0
//                                    stores minus the number of threads
//                                    blocked in sem_wait or sem_timedwait
//                                    on the semaphore, in this process and
//                                    in those forked from it once it had
//                                    opened one (as POSIX allows, and Linux
//                                    does not do)
//                      delay:MS      any call is made MS milliseconds late
//                    A rule whose action needs given flags (reject, ignore,
//                    relative), a timeout (expire) or an operation (no-op)
//                    applies only to the calls that have them. P_PIDFD unsupported is the rule
//                    waitid[pidfd]#1+=fail:EINVAL, and the same for
//                    SYS_waitid.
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
//
// What the shim cannot reach is said in fault_shim.h.
#include <fcntl.h>
#include <sys/timerfd.h>
#include <time.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fault_shim.h"
#include "platform_names.h"

namespace shim {

constexpr int malformed_rule_status = 125;

constexpr int record_fd_floor = 100;

constexpr size_t line_size = 512;

constexpr int start_errno = EILSEQ;

// clang-format off
const char* const function_names[] = {
    "sem_open", "sem_unlink", "sem_getvalue", "sem_post", "sem_wait", "sem_close",
    "sem_trywait", "sem_timedwait",
    "pipe", "fork", "read", "write", "close", "waitpid",
    "sigemptyset", "sigaddset", "sigprocmask", "signalfd", "getpid", "getppid", "kill",
    "waitid", "SYS_waitid", "pidfd_open", "SYS_pidfd_open",
    "shm_open", "shm_unlink", "ftruncate", "mmap", "munmap", "fstat",
    "eventfd", "timerfd_create", "timerfd_settime", "eventfd_read", "eventfd_write", "nanosleep",
    "clock_gettime", "epoll_create1", "epoll_ctl", "epoll_wait", "poll", "ppoll",
    "_Exit", "exit", "printf", "puts", "putchar", "fputs", "fwrite", "prctl",
    "fcntl", "sigaction", "alarm", "timerfd_gettime", "socket", "bind", "listen", "getsockname",
    "accept4", "accept", "connect", "sendmsg", "recvmsg", "memfd_create", "close_range", "SYS_close_range", "pipe2",
};
// clang-format on
static_assert(sizeof function_names / sizeof *function_names == fn_count);

constexpr const char* action_names[] = {
    "fail",          "fail-after",
    "count",         "value",
    "exit",          "signal",
    "ssi_signo",     "ssi_code",
    "si_code",       "si_status",
    "untouched",     "delay",
    "no-reset",      "word",
    "status",        "count-after",
    "never-ready",   "relative",
    "reject",        "size",
    "expire",        "revents",
    "ignore",        "wake-at-timeout",
    "whole-seconds", "no-op",
    "reported-once", "keep-armed",
    "other-clock",   "wake-late",
    "waiters",       "killed-as-exited",
    "drop-rights",   "truncate-rights",
    "cmsg_level",    "cmsg_type",
    "cmsg_len",
};

static_assert(sizeof action_names / sizeof *action_names == act_kinds);

const char* const kind_names[] = {
    "", "signalfd", "timerfd", "eventfd", "pidfd", "shm", "sem", "socket", "memfd",
};

static_assert(sizeof kind_names / sizeof *kind_names == kind_count);

rule rules[max_rules];

int rule_count = 0;

bool in_child = false;

bool parent_forged = false;

namespace {

int record_fd = -1;

// Counted atomically, so that calls from several threads are counted each
// once: per function, and per function and kind named.
int call_counts[fn_count] = {};
int kind_counts[fn_count][kind_count] = {};

// The errno the current call found, the thread's own like errno.
thread_local int entry_errno __attribute__((tls_model("initial-exec"))) = 0;

}  // namespace

thread_local unsigned applied_rules __attribute__((tls_model("initial-exec"))) = 0;

void reset_call_counts() {
  for (int function = 0; function < fn_count; ++function) {
    call_counts[function] = 0;
    for (int& count : kind_counts[function]) {
      count = 0;
    }
  }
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
long long parse_value(const char*& text) {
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

// A value, or flags joined with '|', which stand for their union.
long long parse_argument(const char*& text) {
  long long value = parse_value(text);
  while (*text == '|') {
    ++text;
    value |= parse_value(text);
  }
  return value;
}

constexpr std::uint64_t action_bit(action_kind action) { return std::uint64_t{1} << action; }

// The actions that mean something for each function; any other pairing is
// a malformed rule rather than one that applies and does nothing.
std::uint64_t actions_for(function_id function) {
  constexpr std::uint64_t delayed = action_bit(act_delay);
  constexpr std::uint64_t failed = delayed | action_bit(act_fail) | action_bit(act_fail_after);
  switch (function) {
    case fn_sem_open:
    case fn_mmap:
      // They return a handle or a mapping, and fail only without being made.
      return delayed | action_bit(act_fail) | (function == fn_mmap ? action_bit(act_word) : 0);
    case fn_sem_getvalue:
      return failed | action_bit(act_value) | action_bit(act_untouched) | action_bit(act_waiters);
    case fn_waitpid:
      return failed | action_bit(act_status) | action_bit(act_killed_as_exited);
    case fn_read:
      return failed | action_bit(act_count) | action_bit(act_count_after) | action_bit(act_value) |
             action_bit(act_no_reset) | action_bit(act_ssi_signo) | action_bit(act_ssi_code);
    case fn_write:
      return failed | action_bit(act_count) | action_bit(act_count_after);
    case fn_waitid:
    case fn_sys_waitid:
      return failed | action_bit(act_si_code) | action_bit(act_si_status) |
             action_bit(act_untouched);
    case fn_signalfd:
    case fn_timerfd_create:
      return failed | action_bit(act_reject) | action_bit(act_ignore) | action_bit(act_other_clock);
    case fn_eventfd:
    case fn_pidfd_open:
    case fn_sys_pidfd_open:
      return failed | action_bit(act_reject) | action_bit(act_ignore);
    case fn_epoll_create1:
      return failed | action_bit(act_ignore);
    case fn_epoll_ctl:
      return failed | action_bit(act_no_op);
    case fn_socket:
    case fn_accept4:
    case fn_memfd_create:
      return failed | action_bit(act_reject) | action_bit(act_ignore);
    case fn_getsockname:
      return failed | action_bit(act_size);
    case fn_sendmsg:
      return failed | action_bit(act_count);
    case fn_recvmsg:
      return failed | action_bit(act_reject) | action_bit(act_ignore) |
             action_bit(act_drop_rights) | action_bit(act_truncate_rights) |
             action_bit(act_cmsg_level) | action_bit(act_cmsg_type) | action_bit(act_cmsg_len);
    case fn_fcntl:
      return failed | action_bit(act_ignore) | action_bit(act_value);
    case fn_close_range:
    case fn_sys_close_range:
      return failed | action_bit(act_untouched);
    case fn_pipe2:
      return failed | action_bit(act_ignore);
    case fn_timerfd_settime:
      return failed | action_bit(act_reject) | action_bit(act_relative) |
             action_bit(act_keep_armed);
    case fn_eventfd_read:
      return failed | action_bit(act_value) | action_bit(act_no_reset);
    case fn_fstat:
      return failed | action_bit(act_size);
    case fn_sem_timedwait:
      return failed | action_bit(act_expire) | action_bit(act_whole_seconds) |
             action_bit(act_other_clock) | action_bit(act_wake_at_timeout);
    case fn_poll:
    case fn_ppoll:
      return failed | action_bit(act_never_ready) | action_bit(act_expire) |
             action_bit(act_revents) | action_bit(act_wake_at_timeout) |
             action_bit(act_reported_once) | action_bit(act_wake_late);
    case fn_epoll_wait:
      return failed | action_bit(act_never_ready) | action_bit(act_expire) |
             action_bit(act_wake_at_timeout) | action_bit(act_reported_once) |
             action_bit(act_wake_late);
    case fn_exit_now:
      return delayed | action_bit(act_exit) | action_bit(act_signal);
    case fn_getppid:
      return delayed | action_bit(act_value);
    case fn_getpid:
    case fn_alarm:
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

// The kinds a rule for each function may be limited to: those of the
// descriptors or handles it names.
unsigned kinds_for(function_id function) {
  constexpr unsigned descriptors =
      kind_bit(kind_signalfd) | kind_bit(kind_timerfd) | kind_bit(kind_eventfd) |
      kind_bit(kind_pidfd) | kind_bit(kind_shm) | kind_bit(kind_socket) | kind_bit(kind_memfd);
  switch (function) {
    case fn_read:
    case fn_write:
    case fn_close:
    case fn_fstat:
    case fn_fcntl:
    case fn_ftruncate:
    case fn_mmap:
    case fn_timerfd_settime:
    case fn_timerfd_gettime:
    case fn_eventfd_read:
    case fn_eventfd_write:
    case fn_epoll_ctl:
    case fn_epoll_wait:
    case fn_poll:
    case fn_ppoll:
    case fn_bind:
    case fn_listen:
    case fn_getsockname:
    case fn_connect:
    case fn_sendmsg:
    case fn_recvmsg:
      return descriptors;
    case fn_waitid:
    case fn_sys_waitid:
      return kind_bit(kind_pidfd);
    case fn_sem_getvalue:
    case fn_sem_post:
    case fn_sem_wait:
    case fn_sem_trywait:
    case fn_sem_timedwait:
    case fn_sem_close:
      return kind_bit(kind_sem);
    default:
      return 0;
  }
}

// Finds the `length` characters at `text` among `names`; `count` if absent.
int find_name(const char* const* names, int count, const char* text, size_t length) {
  int found = 0;
  while (found < count &&
         (std::strlen(names[found]) != length || std::strncmp(names[found], text, length) != 0)) {
    ++found;
  }
  return found;
}

// Parses one rule from `text` up to `end`.
rule parse_rule(const char* text, const char* end) {
  rule parsed{};
  const char* name_end = text;
  while (name_end < end && *name_end != '[' && *name_end != '@' && *name_end != '#' &&
         *name_end != '=') {
    ++name_end;
  }
  const auto name_length = static_cast<size_t>(name_end - text);
  const int function = find_name(function_names, fn_count, text, name_length);
  if (function == fn_count) {
    malformed();
  }
  parsed.function = static_cast<function_id>(function);
  text = name_end;
  if (*text == '[') {
    const char* kind_end = text + 1;
    while (kind_end < end && *kind_end != ']') {
      ++kind_end;
    }
    const int kind = find_name(kind_names + 1, kind_count - 1, text + 1,
                               static_cast<size_t>(kind_end - text - 1)) +
                     1;
    if (kind_end == end || kind == kind_count ||
        (kinds_for(parsed.function) & kind_bit(static_cast<descriptor_kind>(kind))) == 0) {
      malformed();
    }
    parsed.kind = static_cast<descriptor_kind>(kind);
    text = kind_end + 1;
  }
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
  const int action = find_name(action_names, act_kinds, text, action_length);
  const bool takes_argument =
      action != act_untouched && action != act_no_reset && action != act_never_ready &&
      action != act_relative && action != act_expire && action != act_wake_at_timeout &&
      action != act_whole_seconds && action != act_reported_once && action != act_keep_armed &&
      action != act_other_clock && action != act_waiters && action != act_killed_as_exited &&
      action != act_drop_rights && action != act_truncate_rights;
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
    // The real call: the shim's own would count as the probe's.
    record_fd = real<int (*)(int, int, ...)>("fcntl")(fd, F_DUPFD_CLOEXEC, record_fd_floor);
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

bool counts_waiters() {
  for (int index = 0; index < rule_count; ++index) {
    if (rules[index].action == act_waiters) {
      return true;
    }
  }
  return false;
}

// Whether `candidate` applies to the call that is the `nth` of its
// function, or of its kind, and has the facts a rule's action needs.
bool applies(const rule& candidate, function_id function, const call_facts& facts,
             const int (&nth)[kind_count]) {
  if (candidate.function != function || candidate.in_child != in_child ||
      (candidate.kind != kind_any && (facts.kinds & kind_bit(candidate.kind)) == 0)) {
    return false;
  }
  const int counted = nth[candidate.kind];
  if (counted != candidate.nth && !(candidate.and_later && counted > candidate.nth)) {
    return false;
  }
  switch (candidate.action) {
    case act_reject:
    case act_ignore:
      return (facts.flags & candidate.argument) != 0;
    case act_relative:
      return (facts.flags & TFD_TIMER_ABSTIME) != 0;
    case act_expire:
      return facts.timed;
    case act_no_op:
      return facts.operation == candidate.argument;
    default:
      return true;
  }
}

// Counts this call and returns the first rule that applies to it, if any.
// Every rule that applies is marked applied for the record, and may forge a
// field of its own; a delay is served here, before the call. A call is
// counted once for all, and once for each kind it names.
const rule* take_fault(function_id function, const call_facts& facts) {
  entry_errno = errno;
  applied_rules = 0;
  int nth[kind_count] = {};
  nth[kind_any] = __atomic_add_fetch(&call_counts[function], 1, __ATOMIC_RELAXED);
  for (int kind = kind_any + 1; kind < kind_count; ++kind) {
    if ((facts.kinds & kind_bit(static_cast<descriptor_kind>(kind))) != 0) {
      nth[kind] = __atomic_add_fetch(&kind_counts[function][kind], 1, __ATOMIC_RELAXED);
    }
  }
  const rule* first = nullptr;
  for (int index = 0; index < rule_count; ++index) {
    const rule& candidate = rules[index];
    if (applies(candidate, function, facts, nth)) {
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

unsigned hidden_kinds() {
  unsigned hidden = 0;
  each_applied([&](const rule& applied) {
    if (applied.action == act_never_ready) {
      hidden |= kind_bit(applied.kind);
    }
  });
  return hidden;
}

bool hides(unsigned hidden, unsigned kinds) { return (hidden & (kind_bit(kind_any) | kinds)) != 0; }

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

// Made before the record's line, so errno is kept here too.
pointer_text::pointer_text(const void* pointer) {
  const int saved_errno = errno;
  if (pointer == nullptr) {
    std::snprintf(text, sizeof text, "(nil)");
  } else {
    std::snprintf(text, sizeof text, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
  }
  errno = saved_errno;
}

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
  // One write a line, to a file opened for appending: lines from threads
  // that record at once never mix.
  static constinit next_function<ssize_t (*)(int, const void*, size_t)> real_write{"write"};
  real_write(record_fd, line.text, line.length);
  errno = saved_errno;
}

int own_record_fd() { return record_fd; }

}  // namespace shim
