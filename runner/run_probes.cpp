// Runs the conformance probes one after another, each under a time limit,
// and judges every run by what the probe printed and its exit status alone:
//   PASS    exit status 0 and exactly the probe's PASS line
//   FAIL    exit status 1 and exactly one well-formed FAIL line for its tag
//   XFAIL   such a FAIL whose line the --expect file lists
//   BROKEN  anything else, with the reason
// A bare program like the probes: it needs the C library alone, no shell
// and no tool. For its own work it uses the oldest, plainest calls (fork,
// vfork, execve, pipes read with select, waitpid, kill, sigaction) and
// none of the facilities the probes test, so that a broken one cannot bend the
// verdict on itself.
#include <elf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "processes.h"
#include "text.h"
#include "verdicts.h"

namespace {

struct known_probe {
  const char* name;
  const char* tag;
  const char* description;
  bool reaps_a_child;  // with waitpid or waitid: SIGCHLD ignored breaks it
  bool makes_a_name;   // in /dev/shm: two runs at once meet there
  bool waits_on_purpose;
};

// The six facilities, then the companions for what event loops rely on.
constexpr known_probe known_probes[] = {
    {"probe_sem_open", "sem_open", "POSIX named semaphores shared by a parent and its forked child",
     true, true, false},
    {"probe_signalfd", "signalfd", "a signal sent by a child, read from a signal descriptor", true,
     false, false},
    {"probe_shm_open", "shm_open", "a POSIX shared-memory object opened twice and mapped twice",
     false, true, false},
    {"probe_eventfd", "eventfd", "the event-counter descriptor", false, false, false},
    {"probe_timerfd", "timerfd", "the timer descriptor on the monotonic clock", false, false, true},
    {"probe_waitid", "waitid", "a child's exit collected through waitid", true, false, false},
    {"probe_epoll", "epoll",
     "a signal descriptor, a timer and an event counter in one epoll set, as Wayland waits", true,
     false, true},
    {"probe_poll", "poll", "an event counter raised by a child, reported by poll and ppoll", true,
     false, false},
    {"probe_sem_timedwait", "sem_timedwait",
     "a named semaphore tried and waited for with deadlines, as Python's pools use it", true, true,
     true},
    {"probe_pidfd", "pidfd", "a child watched and reaped through a process descriptor", true, false,
     false},
    {"probe_shm_size", "shm_size", "a shared-memory object whose size a second opener learns",
     false, true, false},
    {"probe_fd_passing", "fd_passing",
     "a sealed memory file passed over a Unix socket, as Wayland's display connection passes it",
     true, false, false},
    {"probe_spawn", "spawn",
     "a child's descriptors closed by close_range before it would exec, as GLib's spawn closes "
     "them",
     true, false, false},
};

constexpr int default_time_limit = 10;
// What is kept of a run's output: enough for any verdict line and a few
// lines of a launcher's messages. The rest is read and dropped, so that a
// probe that writes without end cannot stall on a full pipe.
constexpr size_t kept_output = 4096;
// What a probe left still running is given this long to end by itself: a
// child finishing its last step, a zombie that its new parent reaps.
constexpr int grace_tenths = 10;
// Lines of a launcher's standard error shown under a row.
constexpr int shown_error_lines = 20;
// The runner's lock on the names the probes make in /dev/shm.
constexpr char lock_path[] = "/dev/shm/run-probes.lock";

// What the runner was started with: the probes get it too.
struct inherited_state {
  sigset_t mask;
  bool ignored[NSIG];
  mode_t umask;
};
inherited_state inherited{};

// The signals that end the runner: it takes down the probe it runs with
// everything that probe started, and ends by the same signal.
constexpr int ending_signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE,
                                  SIGALRM, SIGTERM, SIGUSR1, SIGUSR2};
volatile sig_atomic_t ending_signal = 0;
// Written by the signal handler, read by the runner's select: a signal or
// a child's end wakes any wait of the runner's at once.
int wake_pipe[2] = {-1, -1};
// Every probe's standard input: a pipe whose writer was closed at the
// start, so it reads as empty, for every probe alike, and needs no
// /dev/null.
int empty_input = -1;

void on_signal(int signal_number) {
  const int saved = errno;
  if (signal_number != SIGCHLD && ending_signal == 0) {
    ending_signal = signal_number;
  }
  const char byte = 0;
  const ssize_t ignored = write(wake_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

struct options {
  const char* probe_dir = nullptr;
  long long time_limit = default_time_limit;
  long long rounds = 1;
  bool explain = true;
  bool tap = false;
  bool list = false;
  const char* junit = nullptr;
  const char* expect = nullptr;
  const char* launcher = nullptr;
  char** launcher_words = nullptr;  // null-terminated
  int launcher_count = 0;
  char launcher_program[PATH_MAX] = "";
};
options given;

struct probe_to_run {
  char label[PATH_MAX];  // as named, or the probe a tag names
  char path[PATH_MAX];
  char tag[PATH_MAX];
  const known_probe* known;
  long long runs[4];  // by class
};
probe_to_run* probes = nullptr;
int probe_count = 0;

enum verdict_class { pass_class, fail_class, xfail_class, broken_class };
const char* const class_names[] = {"PASS", "FAIL", "XFAIL", "BROKEN"};

pid_t self = 0;
hold holding;
bool proc_readable = false;
bool subreaper = false;
int lock_fd = -1;
int guard_socket = -1;
pid_t guard_pid = 0;
// The probe running now, whose group is killed whatever ends the runner,
// and its wait status once it has ended.
pid_t current_probe = 0;
int current_status = 0;
bool current_ended = false;
bool progress = false;

verdict_table table;
bool table_missing_told = false;
text table_path;
text expected_lines;  // one line each, as listed

// ---- output ----------------------------------------------------------------

void stop_current();
void clean_up();

// Trouble of the runner's own, never a probe's: a message and exit 2.
// NOLINTNEXTLINE(cert-dcl50-cpp): printf-like, for the compiler to check the format
__attribute__((noreturn, format(printf, 1, 2))) void runner_trouble(const char* format, ...) {
  if (progress) {
    const ssize_t ignored = write(2, "\r\033[K", 4);
    (void)ignored;
  }
  stop_current();
  clean_up();
  text message;
  append(message, "run-probes: ");
  va_list arguments;
  va_start(arguments, format);
  char line[1024];
  vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  append(message, line);
  append(message, "\n");
  const ssize_t ignored = write(2, message.c_str(), message.size);
  (void)ignored;
  _exit(2);
}

void end_by_signal();

bool write_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, bytes, length);
    if (written < 0 && errno == EINTR) {
      if (ending_signal != 0) {
        end_by_signal();
      }
      continue;
    }
    if (written <= 0) {
      return false;
    }
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// Rows that cannot be written are the runner's trouble: a count that
// nobody sees is no result.
void emit(const text& out) {
  if (!write_all(1, out.c_str(), out.size)) {
    const int error_number = errno;
    runner_trouble("cannot write the rows to standard output (errno=%d)", error_number);
  }
}

void note(const char* message) {
  text line;
  append(line, "run-probes: ");
  append(line, message);
  append(line, "\n");
  write_all(2, line.c_str(), line.size);
  release(line);
}

void clear_progress() {
  if (progress) {
    write_all(2, "\r\033[K", 4);
  }
}

void usage(int fd) {
  static const char text_of_usage[] =
      "usage: run-probes [-d DIR] [-t SECONDS] [-n COUNT] [-q] [--launcher 'COMMAND ARGS']\n"
      "                  [--tap] [--junit FILE] [--expect FILE] [--list] [PROBE...]\n"
      "\n"
      "Runs the named probes (all thirteen when none is named) from DIR (default: the\n"
      "folder of this program) and prints one row per run and a closing count.\n"
      "A probe is named by its program (probe_pidfd), its tag (pidfd) or a path.\n"
      "Under each FAIL it shows what the line tells you, from verdict-lines.txt\n"
      "beside this program. Options may come before or after the names; none\n"
      "after --.\n"
      "\n"
      "  -d DIR        where the probes are\n"
      "  -t SECONDS    time limit of one run; a probe still running is killed (10)\n"
      "  -n COUNT      run the whole suite COUNT times and count each probe's\n"
      "                runs per class (1)\n"
      "  -q            leave out what each FAIL line tells you\n"
      "  --launcher 'COMMAND ARGS'\n"
      "                run each probe as COMMAND ARGS PROBE, for instance under\n"
      "                an emulator; split on blanks, with no quoting inside\n"
      "  --tap         print TAP version 13 instead of rows\n"
      "  --junit FILE  also write JUnit XML to FILE\n"
      "  --expect FILE the known deviations of the system under test, one FAIL\n"
      "                line each: a run that prints one is XFAIL, not FAIL\n"
      "  --list        list the probes, their tags and what each checks\n"
      "\n"
      "Exit status: 0 when every run passed or gave an expected line, 1 when any\n"
      "did not, 2 on bad usage or when the runner itself cannot go on.\n";
  write_all(fd, text_of_usage, sizeof text_of_usage - 1);
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-like, for the compiler to check the format
__attribute__((noreturn, format(printf, 1, 2))) void bad_usage(const char* format, ...) {
  text message;
  append(message, "run-probes: ");
  va_list arguments;
  va_start(arguments, format);
  char line[2048];
  vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  append(message, line);
  append(message, "\n");
  write_all(2, message.c_str(), message.size);
  usage(2);
  _exit(2);
}

// ---- the runner's own processes ---------------------------------------------

// Reaps what has ended of the runner's children: the probe, whose wait
// status it keeps, and what the probe left, which came to the runner when
// its parent ended. Gives what the last waitpid gave: 0 while children
// still run, -1 when there are none.
pid_t reap_children() {
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = waitpid(-1, &status, WNOHANG)) > 0) {
    if (reaped == current_probe && !current_ended) {
      current_status = status;
      current_ended = true;
    }
  }
  return reaped;
}

// Kills probe group `group`: at once and without looking after every run,
// and `thoroughly`, once something was left or the probe hung, with what
// /proc shows below the runner and what the hold holds, until nothing is
// found (a second at most).
void kill_tree(pid_t group, bool thoroughly) {
  if (!thoroughly) {
    if (group > 0) {
      kill(-group, SIGKILL);
    }
    return;
  }
  // Looked at before the group is killed: what the group's processes
  // started in sessions of their own goes, once they end, to the runner
  // where it is the subreaper, but elsewhere (gVisor) to the system's
  // first process, where no later look finds it.
  for (int tries = 0; tries < 20; ++tries) {
    static process_set found;
    const bool looked = proc_readable && tree_of(group, self, guard_pid, found);
    if (group > 0) {
      kill(-group, SIGKILL);
    }
    if (!looked || found.count == 0) {
      break;
    }
    for (int index = 0; index < found.count; ++index) {
      kill(found.pids[index], SIGKILL);
    }
    // Reaped here, so that /proc lists them no more.
    reap_children();
    const timespec pause{0, 20L * 1000 * 1000};
    nanosleep(&pause, nullptr);
    reap_children();
  }
  kill_hold(holding, self);
}

// Tells the guard which probe group to kill should the runner die.
void tell_guard(int32_t group) {
  if (guard_socket >= 0) {
    send(guard_socket, &group, sizeof group, MSG_NOSIGNAL);
  }
}

void stop_current() {
  if (current_probe > 0) {
    kill_tree(current_probe, true);
    current_probe = 0;
    tell_guard(0);
  }
}

void release_lock() {
  if (lock_fd < 0) {
    return;
  }
  // Removed while still held, and only while the name is still ours, so
  // that a runner waiting for it finds it gone and makes it anew.
  struct stat held {};
  struct stat named {};
  if (fstat(lock_fd, &held) == 0 && lstat(lock_path, &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino) {
    unlink(lock_path);
  }
  close(lock_fd);
  lock_fd = -1;
}

void clean_up() {
  release_hold(holding, self);
  release_lock();
  if (guard_socket >= 0) {
    tell_guard(-1);
    close(guard_socket);
    guard_socket = -1;
  }
}

__attribute__((noreturn)) void end_by_signal() {
  const int signal_number = ending_signal;
  // One plain write: a write_all interrupted here would come back.
  if (progress) {
    const ssize_t ignored = write(2, "\r\033[K", 4);
    (void)ignored;
  }
  stop_current();
  clean_up();
  signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  _exit(2);
}

void check_ending() {
  if (ending_signal != 0) {
    end_by_signal();
  }
}

// Sleeps `milliseconds`, woken early by a signal that ends the runner.
void pause_for(long milliseconds) {
  const timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000 * 1000};
  nanosleep(&pause, nullptr);
  check_ending();
}

long long now_ms() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    const int error_number = errno;
    runner_trouble("cannot read the monotonic clock (errno=%d)", error_number);
  }
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A process of its own, in a session of its own, that outlives the runner
// only to clean up after it: should the runner be killed (SIGKILL, or a
// kill of its whole process group), the socket it holds ends, and it kills
// the probe group the runner last named, empties the hold and removes it,
// and the lock with it if no other runner has taken it. The runner starts
// it through a child that ends at once, so that it is no child of the
// runner's, whose children a probe's leftovers are.
void start_guard() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return;
  }
  const pid_t middle = fork();
  if (middle < 0) {
    const int error_number = errno;
    close(pair[0]);
    close(pair[1]);
    runner_trouble("cannot start a process (errno=%d)", error_number);
  }
  if (middle == 0) {
    if (fork() != 0) {
      _exit(0);
    }
    setsid();
    for (const int signal_number : ending_signals) {
      signal(signal_number, SIG_IGN);
    }
    signal(SIGCHLD, SIG_DFL);
    const int keep = pair[1];
    for (int fd = 0; fd < 1024; ++fd) {
      if (fd != keep) {
        close(fd);
      }
    }
    const int32_t guard = getpid();
    send(keep, &guard, sizeof guard, MSG_NOSIGNAL);
    int32_t last = 0;
    int32_t told = 0;
    while (recv(keep, &told, sizeof told, MSG_WAITALL) == sizeof told) {
      last = told;
    }
    if (last >= 0) {
      if (last > 0) {
        kill(-last, SIGKILL);
      }
      if (holding.made()) {
        for (int tries = 0; tries < 50; ++tries) {
          each_held(holding.path, [](pid_t pid) {
            kill(pid, SIGKILL);
            return true;
          });
          remove_groups(holding.path);
          if (access(holding.path, F_OK) != 0) {
            break;
          }
          const timespec pause{0, 50L * 1000 * 1000};
          nanosleep(&pause, nullptr);
        }
      }
      const int fd = open(lock_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        struct stat locked {};
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &locked) == 0 &&
            locked.st_uid == geteuid()) {
          unlink(lock_path);
        }
        close(fd);
      }
    }
    _exit(0);
  }
  close(pair[1]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  guard_socket = pair[0];
  // Where the runner is the first process of its namespace, the guard is
  // its child all the same, and no leftover of a probe's.
  int32_t guard = 0;
  if (recv(guard_socket, &guard, sizeof guard, MSG_WAITALL) == sizeof guard) {
    guard_pid = guard;
  }
}

// Takes the runner's lock on the probes' names in /dev/shm, waiting for
// another runner that holds it and saying so. Where /dev/shm cannot hold
// it, the probes that make names there fail on their own.
void take_lock() {
  for (int tries = 0; tries < 100; ++tries) {
    int fd = open(lock_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = open(lock_path, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0444);
      if (fd < 0 && errno == EEXIST) {
        continue;
      }
    }
    if (fd < 0) {
      return;
    }
    struct stat locked {};
    if (fstat(fd, &locked) != 0 || !S_ISREG(locked.st_mode)) {
      close(fd);
      note("/dev/shm/run-probes.lock is no plain file: runs at the same time are not kept apart");
      return;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      note("another run-probes holds /dev/shm/run-probes.lock: waiting for it to end");
      while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
          close(fd);
          return;
        }
        check_ending();
      }
    }
    // The runner before may have removed the name while this one waited.
    struct stat named {};
    if (fstat(fd, &locked) == 0 && lstat(lock_path, &named) == 0 && locked.st_dev == named.st_dev &&
        locked.st_ino == named.st_ino) {
      lock_fd = fd;
      return;
    }
    close(fd);
  }
}

// ---- one run ---------------------------------------------------------------

struct run_outcome {
  verdict_class verdict;
  text detail;
  text exit_status;  // a number, or "-" for a probe that never ran
  long long elapsed_ms;
  text errors;  // a launcher's standard error, shown under the row
};

struct output_kept {
  char bytes[kept_output];
  size_t kept = 0;
  size_t total = 0;
  bool open = true;
};

// Reads what `fd` has now; keeps what fits.
void read_output(int fd, output_kept& output) {
  char buffer[65536];
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got == 0) {
      output.open = false;
      return;
    }
    if (got < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        output.open = false;
      }
      return;
    }
    const size_t room = kept_output - output.kept;
    const size_t taken = static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room;
    memcpy(output.bytes + output.kept, buffer, taken);
    output.kept += taken;
    output.total += static_cast<size_t>(got);
  }
}

const char* machine_name(unsigned machine) {
  struct named_machine {
    unsigned number;
    const char* name;
  };
  static const named_machine machines[] = {
      {EM_386, "i386"},    {EM_X86_64, "x86-64"},   {EM_AARCH64, "aarch64"}, {EM_ARM, "arm"},
      {EM_RISCV, "riscv"}, {EM_S390, "s390"},       {EM_PPC, "ppc"},         {EM_PPC64, "ppc64"},
      {EM_MIPS, "mips"},   {EM_SPARCV9, "sparc64"}, {EM_PARISC, "hppa"},     {EM_68K, "m68k"},
      {EM_ALPHA, "alpha"}, {EM_SPARC, "sparc"},     {EM_SH, "sh"},
  };
  for (const auto& known : machines) {
    if (known.number == machine) {
      return known.name;
    }
  }
  return nullptr;
}

// The ELF machine and the loader that the file at `path` names, when it is
// an ELF; its interpreter when it is a script.
struct program_header_facts {
  bool elf = false;
  bool script = false;
  unsigned machine = 0;
  char interpreter[PATH_MAX] = "";
};

program_header_facts facts_of(const char* path) {
  program_header_facts facts;
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return facts;
  }
  unsigned char head[4096];
  const ssize_t got = pread(fd, head, sizeof head, 0);
  if (got >= 2 && head[0] == '#' && head[1] == '!') {
    facts.script = true;
    size_t from = 2;
    while (from < static_cast<size_t>(got) && (head[from] == ' ' || head[from] == '\t')) {
      ++from;
    }
    size_t length = 0;
    while (from + length < static_cast<size_t>(got) && length + 1 < sizeof facts.interpreter &&
           head[from + length] != ' ' && head[from + length] != '\t' &&
           head[from + length] != '\n') {
      facts.interpreter[length] = static_cast<char>(head[from + length]);
      ++length;
    }
    facts.interpreter[length] = '\0';
  } else if (got >= static_cast<ssize_t>(sizeof(Elf32_Ehdr)) &&
             memcmp(head, ELFMAG, SELFMAG) == 0) {
    facts.elf = true;
    const bool wide = head[EI_CLASS] == ELFCLASS64;
    const bool big = head[EI_DATA] == ELFDATA2MSB;
    auto number = [&](size_t at, size_t size) {
      uint64_t value = 0;
      for (size_t index = 0; index < size; ++index) {
        const size_t byte = big ? at + index : at + size - 1 - index;
        value = (value << 8) | (byte < static_cast<size_t>(got) ? head[byte] : 0);
      }
      return value;
    };
    facts.machine = static_cast<unsigned>(number(offsetof(Elf32_Ehdr, e_machine), 2));
    const uint64_t table =
        wide ? number(offsetof(Elf64_Ehdr, e_phoff), 8) : number(offsetof(Elf32_Ehdr, e_phoff), 4);
    const uint64_t entry_size = wide ? number(offsetof(Elf64_Ehdr, e_phentsize), 2)
                                     : number(offsetof(Elf32_Ehdr, e_phentsize), 2);
    const uint64_t entries =
        wide ? number(offsetof(Elf64_Ehdr, e_phnum), 2) : number(offsetof(Elf32_Ehdr, e_phnum), 2);
    for (uint64_t index = 0; index < entries && index < 64; ++index) {
      const uint64_t at = table + index * entry_size;
      if (at + entry_size > static_cast<uint64_t>(got)) {
        break;
      }
      if (number(at, 4) != PT_INTERP) {
        continue;
      }
      const uint64_t offset = wide ? number(at + offsetof(Elf64_Phdr, p_offset), 8)
                                   : number(at + offsetof(Elf32_Phdr, p_offset), 4);
      const uint64_t size = wide ? number(at + offsetof(Elf64_Phdr, p_filesz), 8)
                                 : number(at + offsetof(Elf32_Phdr, p_filesz), 4);
      if (size > 0 && size < sizeof facts.interpreter) {
        const ssize_t read_back = pread(fd, facts.interpreter, size, static_cast<off_t>(offset));
        facts.interpreter[read_back > 0 ? read_back : 0] = '\0';
        facts.interpreter[size - 1] = '\0';
      }
    }
  }
  close(fd);
  return facts;
}

unsigned own_machine = 0;

// Why the program at `path` could not be started, as its row says it.
void explain_start_failure(text& detail, const char* path, int error_number) {
  const auto facts = facts_of(path);
  if (facts.elf && own_machine != 0 && facts.machine != own_machine &&
      (error_number == ENOEXEC || error_number == ENOENT)) {
    const char* name = machine_name(facts.machine);
    if (name != nullptr) {
      appendf(detail,
              "cannot start: %s is an ELF for %s, not this machine; run it through its "
              "emulator with --launcher",
              path, name);
    } else {
      appendf(detail,
              "cannot start: %s is an ELF for machine %u, not this machine; run it "
              "through its emulator with --launcher",
              path, facts.machine);
    }
    return;
  }
  if (error_number == ENOENT && facts.interpreter[0] != '\0' &&
      access(facts.interpreter, F_OK) != 0) {
    appendf(detail, "cannot start: %s needs %s %s, which is not there", path,
            facts.script ? "the interpreter" : "the dynamic loader", facts.interpreter);
    return;
  }
  appendf(detail, "cannot start: execve %s failed (errno=%d)", path, error_number);
}

// A pipe's read end has no other status flag to keep.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, O_NONBLOCK); }

// Whether anything of the probe's is still there after its end: in its
// process group, below the runner (what was the probe's came to the runner
// when its parent ended), or in the hold. Zombies are not, where /proc can
// tell them; without /proc a group of zombies alone still counts.
// Most runs leave nothing, and a look costs three calls; /proc is read
// only when one of them finds something.
bool anything_left(pid_t group) {
  const bool children_left = subreaper && reap_children() == 0;
  const bool group_left = kill(-group, 0) == 0;
  if (hold_occupied(holding, self)) {
    return true;
  }
  if (!group_left && !children_left) {
    return false;
  }
  if (!proc_readable) {
    // What came to the runner cannot be named, nor killed: only the group
    // counts, zombies or not.
    return group_left;
  }
  static process_set found;
  return tree_of(group, subreaper ? self : -1, guard_pid, found) && found.count > 0;
}

// Starts the program at `path`, through the launcher if one is given, in a
// session of its own with the state the runner was started with, and
// judges its run.
void run_once(const probe_to_run& probe, run_outcome& outcome) {
  clear(outcome.detail);
  clear(outcome.exit_status);
  clear(outcome.errors);
  outcome.elapsed_ms = 0;
  outcome.verdict = broken_class;
  append(outcome.exit_status, "-");

  struct stat status {};
  if (stat(probe.path, &status) != 0) {
    appendf(outcome.detail, "not found: %s", probe.path);
    return;
  }
  if (!S_ISREG(status.st_mode) || access(probe.path, X_OK) != 0) {
    appendf(outcome.detail, "not executable: %s", probe.path);
    return;
  }

  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int error_number = errno;
    runner_trouble("cannot make a pipe for a probe's output (errno=%d)", error_number);
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int error_number = errno;
    runner_trouble("cannot make a pipe for a probe's output (errno=%d)", error_number);
  }

  const char* program = probe.path;
  char* arguments[64];
  int count = 0;
  char path_copy[PATH_MAX];
  snprintf(path_copy, sizeof path_copy, "%s", probe.path);
  if (given.launcher_count > 0) {
    program = given.launcher_program;
    for (int index = 0; index < given.launcher_count && count < 62; ++index) {
      arguments[count++] = given.launcher_words[index];
    }
  }
  arguments[count++] = path_copy;
  arguments[count] = nullptr;

  sigset_t all;
  sigfillset(&all);
  sigset_t before;
  sigprocmask(SIG_BLOCK, &all, &before);
  const long long started = now_ms();
  // vfork: the runner waits while the child execs, and the child's copy
  // of the runner costs nothing. The child shares the runner's memory
  // until then, so it only makes calls, and leaves why its exec failed in
  // `start_error`, which the runner reads once it goes on. Its handlers
  // are its own: resetting them leaves the runner's.
  static volatile int start_error;
  start_error = 0;
  const pid_t pid = vfork();  // NOLINT(clang-analyzer-security.insecureAPI.vfork)
  // NOLINTBEGIN(clang-analyzer-unix.Vfork)
  if (pid == 0) {
    // The probe gets what the runner was started with: its handlers back
    // to the default, what was ignored ignored, its signal mask, its umask.
    for (const int signal_number : ending_signals) {
      signal(signal_number, inherited.ignored[signal_number] ? SIG_IGN : SIG_DFL);
    }
    signal(SIGCHLD, inherited.ignored[SIGCHLD] ? SIG_IGN : SIG_DFL);
    setsid();
    dup2(empty_input, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // Not left to close-on-exec alone: a system that does not apply it
    // must not hand the runner's own descriptors to a probe.
    const int own[] = {empty_input,  out_pipe[0],  out_pipe[1], err_pipe[0], err_pipe[1],
                       wake_pipe[0], wake_pipe[1], lock_fd,     guard_socket};
    for (const int fd : own) {
      if (fd > 2) {
        close(fd);
      }
    }
    sigprocmask(SIG_SETMASK, &inherited.mask, nullptr);
    execve(program, arguments, environ);
    start_error = errno;
    _exit(127);
  }
  // NOLINTEND(clang-analyzer-unix.Vfork)
  const int fork_error = errno;
  if (pid > 0) {
    current_probe = pid;
    current_ended = false;
    current_status = 0;
    tell_guard(pid);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    runner_trouble("cannot start a process for %s (errno=%d)", probe.label, fork_error);
  }
  set_nonblocking(out_pipe[0]);
  set_nonblocking(err_pipe[0]);

  static output_kept out;
  static output_kept err;
  out = output_kept{};
  err = output_kept{};
  bool hung = false;
  long long deadline = started + given.time_limit * 1000;
  for (;;) {
    reap_children();
    if (current_ended) {
      break;
    }
    check_ending();
    const long long now = now_ms();
    if (now >= deadline) {
      hung = true;
      break;
    }
    // At most a second at a time: a wait that took much longer than it
    // asked for was a stop of the runner (SIGSTOP, a freezer, a debugger,
    // a paused container), and none of that wait is the probe's: a probe
    // frozen with the runner needs its time again once both go on.
    const long long asked = deadline - now < 1000 ? deadline - now : 1000;
    fd_set readable;
    FD_ZERO(&readable);
    int highest = wake_pipe[0];
    FD_SET(wake_pipe[0], &readable);
    for (const int fd : {out.open ? out_pipe[0] : -1, err.open ? err_pipe[0] : -1}) {
      if (fd >= 0) {
        FD_SET(fd, &readable);
        highest = fd > highest ? fd : highest;
      }
    }
    timeval timeout{static_cast<time_t>(asked / 1000),
                    static_cast<suseconds_t>(asked % 1000) * 1000};
    const int ready = select(highest + 1, &readable, nullptr, nullptr, &timeout);
    const long long woke = now_ms();
    if (woke - now > asked + 250) {
      deadline += woke - now;
    }
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error_number = errno;
      runner_trouble("cannot wait for a probe (select errno=%d)", error_number);
    }
    if (FD_ISSET(wake_pipe[0], &readable)) {
      char drained[64];
      while (read(wake_pipe[0], drained, sizeof drained) > 0) {
      }
    }
    if (out.open && FD_ISSET(out_pipe[0], &readable)) {
      read_output(out_pipe[0], out);
    }
    if (err.open && FD_ISSET(err_pipe[0], &readable)) {
      read_output(err_pipe[0], err);
    }
  }
  if (hung) {
    kill_tree(pid, true);
    // Killed, it ends; a second or two at most even where calls are slow.
    for (int tries = 0; tries < 500 && !current_ended; ++tries) {
      reap_children();
      if (!current_ended) {
        pause_for(10);
      }
    }
    if (!current_ended) {
      runner_trouble("%s did not end after SIGKILL", probe.label);
    }
  }
  outcome.elapsed_ms = now_ms() - started;
  read_output(out_pipe[0], out);
  read_output(err_pipe[0], err);
  close(out_pipe[0]);
  close(err_pipe[0]);

  bool left_running = false;
  if (!hung && anything_left(pid)) {
    for (int tenth = 0; tenth < grace_tenths && anything_left(pid); ++tenth) {
      pause_for(100);
    }
    left_running = anything_left(pid);
  }
  kill_tree(pid, hung || left_running);
  const int wait_status = current_status;
  current_probe = 0;
  tell_guard(0);

  clear(outcome.exit_status);
  if (WIFSIGNALED(wait_status)) {
    appendf(outcome.exit_status, "%d", 128 + WTERMSIG(wait_status));
  } else {
    appendf(outcome.exit_status, "%d", WEXITSTATUS(wait_status));
  }
  text shown;
  append_printable(shown, out.bytes, out.kept);
  const char* newline = static_cast<const char*>(memchr(out.bytes, '\n', out.kept));
  auto with_line = [&]() {
    if (out.total > 0) {
      append(outcome.detail, "; printed: ");
      append(outcome.detail, shown);
    }
  };
  if (given.launcher_count > 0 && err.total > 0) {
    // The launcher's own messages, an emulator's or valgrind's, are shown
    // and judge nothing.
    append(outcome.errors, err.bytes, err.kept);
  }
  if (start_error != 0) {
    clear(outcome.exit_status);
    append(outcome.exit_status, "-");
    explain_start_failure(outcome.detail, program, start_error);
  } else if (hung) {
    appendf(outcome.detail, "hung: killed after %lld s", given.time_limit);
    with_line();
  } else if (WIFSIGNALED(wait_status)) {
    appendf(outcome.detail, "ended by signal %d", WTERMSIG(wait_status));
    with_line();
  } else if (given.launcher_count == 0 && err.total > 0) {
    append(outcome.detail, "output on standard error: ");
    append_printable(outcome.detail, err.bytes, err.kept);
    with_line();
  } else if (out.total == 0) {
    append(outcome.detail, "no line");
  } else if (newline == nullptr) {
    append(outcome.detail, "line without newline: ");
    append(outcome.detail, shown);
  } else if (out.total > static_cast<size_t>(newline - out.bytes) + 1) {
    append(outcome.detail, "more than one line: ");
    append(outcome.detail, shown);
  } else {
    const int exit_code = WEXITSTATUS(wait_status);
    const auto form = form_of(out.bytes, static_cast<size_t>(newline - out.bytes), probe.tag);
    if (form == verdict_form::pass && exit_code == 0) {
      outcome.verdict = pass_class;
      append(outcome.detail, shown);
    } else if (form == verdict_form::fail && exit_code == 1) {
      outcome.verdict = fail_class;
      append(outcome.detail, shown);
    } else if (form == verdict_form::none) {
      append(outcome.detail, "line fits no verdict form: ");
      append(outcome.detail, shown);
    } else {
      appendf(outcome.detail, "exit status %d after: %s", exit_code, shown.c_str());
    }
  }
  release(shown);
  if (left_running) {
    text left;
    append(left, "left processes running after: ");
    append(left, outcome.detail);
    clear(outcome.detail);
    append(outcome.detail, left);
    release(left);
    outcome.verdict = broken_class;
  }
}

// ---- the suite -------------------------------------------------------------

bool expected(const char* line) {
  const size_t length = strlen(line);
  for (const char* rest = expected_lines.c_str(); *rest != '\0';) {
    const char* end = strchr(rest, '\n');
    const size_t row = end == nullptr ? strlen(rest) : static_cast<size_t>(end - rest);
    if (row == length && memcmp(rest, line, length) == 0) {
      return true;
    }
    rest += row + (end == nullptr ? 0 : 1);
  }
  return false;
}

void load_table() {
  if (table.loaded) {
    return;
  }
  table.loaded = true;
  const int fd = open(table_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  append_to_end(table.rows, fd);
}

void meaning_of(text& meaning, const char* line) {
  load_table();
  if (table.rows.empty()) {
    if (!table_missing_told) {
      text message;
      appendf(message, "no verdict table at %s: FAIL rows go without what they tell you",
              table_path.c_str());
      note(message.c_str());
      release(message);
      table_missing_told = true;
    }
    return;
  }
  append_meaning(meaning, table, line);
}

void append_xml_escaped(text& into, const char* string) {
  for (const char* c = string; *c != '\0'; ++c) {
    switch (*c) {
      case '&':
        append(into, "&amp;");
        break;
      case '<':
        append(into, "&lt;");
        break;
      case '>':
        append(into, "&gt;");
        break;
      case '"':
        append(into, "&quot;");
        break;
      default:
        if (static_cast<unsigned char>(*c) < ' ' && *c != '\n' && *c != '\t') {
          append(into, "?");
        } else {
          append(into, c, 1);
        }
    }
  }
}

void append_yaml_quoted(text& into, const char* string) {
  append(into, "'");
  for (const char* c = string; *c != '\0'; ++c) {
    append(into, c, 1);
    if (*c == '\'') {
      append(into, "'");
    }
  }
  append(into, "'");
}

const char* signal_name(int signal_number) {
  struct named_signal {
    int number;
    const char* name;
  };
  static const named_signal signals[] = {
      {SIGHUP, "HUP"},       {SIGINT, "INT"},   {SIGQUIT, "QUIT"},   {SIGILL, "ILL"},
      {SIGTRAP, "TRAP"},     {SIGABRT, "ABRT"}, {SIGBUS, "BUS"},     {SIGFPE, "FPE"},
      {SIGKILL, "KILL"},     {SIGUSR1, "USR1"}, {SIGSEGV, "SEGV"},   {SIGUSR2, "USR2"},
      {SIGPIPE, "PIPE"},     {SIGALRM, "ALRM"}, {SIGTERM, "TERM"},   {SIGCHLD, "CHLD"},
      {SIGCONT, "CONT"},     {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"},   {SIGTTIN, "TTIN"},
      {SIGTTOU, "TTOU"},     {SIGURG, "URG"},   {SIGXCPU, "XCPU"},   {SIGXFSZ, "XFSZ"},
      {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"}, {SIGWINCH, "WINCH"}, {SIGIO, "IO"},
      {SIGSYS, "SYS"},
  };
  for (const auto& known : signals) {
    if (known.number == signal_number) {
      return known.name;
    }
  }
  return nullptr;
}

void append_signal(text& into, int signal_number) {
  if (const char* name = signal_name(signal_number)) {
    appendf(into, "SIG%s", name);
  } else {
    appendf(into, "signal %d", signal_number);
  }
}

// The system under test, as the first line of every report names it.
void describe_system(text& into) {
  utsname names{};
  if (uname(&names) == 0) {
    appendf(into, "system: %s %s %s", names.sysname, names.release, names.machine);
  } else {
    appendf(into, "system: unknown (uname errno=%d)", errno);
  }
#if defined(__GLIBC__)
  char version[64] = "";
  if (confstr(_CS_GNU_LIBC_VERSION, version, sizeof version) > 0) {
    appendf(into, "; C library: %s", version);
  } else {
    append(into, "; C library: glibc");
  }
#else
  append(into, "; C library: musl");
#endif
#if defined(RUNNER_LINKED_STATIC)
  append(into, ", linked static");
#endif
  append(into, "; launcher: ");
  if (given.launcher_count == 0) {
    append(into, "none");
  }
  for (int index = 0; index < given.launcher_count; ++index) {
    appendf(into, "%s%s", index > 0 ? " " : "", given.launcher_words[index]);
  }
  appendf(into, "; umask %04o", static_cast<unsigned>(inherited.umask));
  const char* kinds[] = {"ignored", "blocked"};
  for (int kind = 0; kind < 2; ++kind) {
    bool first = true;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      const bool set = kind == 0 ? inherited.ignored[signal_number]
                                 : sigismember(&inherited.mask, signal_number) == 1;
      if (!set) {
        continue;
      }
      append(into, first ? "; " : ", ");
      append_signal(into, signal_number);
      first = false;
    }
    if (!first) {
      appendf(into, " %s", kinds[kind]);
    }
  }
}

// Reads a count of at most `most`: digits only, no leading zero.
bool read_count(const char* word, long long most, long long& count) {
  if (word[0] < '1' || word[0] > '9') {
    return false;
  }
  long long value = 0;
  for (const char* c = word; *c != '\0'; ++c) {
    if (!is_digit(*c) || value > (most - (*c - '0')) / 10) {
      return false;
    }
    value = value * 10 + (*c - '0');
  }
  count = value;
  return true;
}

// The folder of this program: where the probes and the table are, through
// any symbolic link it was started by.
void folder_of_self(const char* argv0, char* folder, size_t size) {
  char found[PATH_MAX] = "";
  if (strchr(argv0, '/') != nullptr) {
    if (realpath(argv0, found) == nullptr) {
      snprintf(found, sizeof found, "%s", argv0);
    }
  } else {
    const ssize_t length = readlink("/proc/self/exe", found, sizeof found - 1);
    if (length > 0) {
      found[length] = '\0';
    } else if (const char* path = getenv("PATH")) {
      // Started through PATH, without /proc.
      for (const char* entry = path; *entry != '\0';) {
        const size_t entry_length = strcspn(entry, ":");
        char candidate[PATH_MAX];
        snprintf(candidate, sizeof candidate, "%.*s/%s", static_cast<int>(entry_length), entry,
                 argv0);
        if (access(candidate, X_OK) == 0 && realpath(candidate, found) != nullptr) {
          break;
        }
        found[0] = '\0';
        entry += entry_length + (entry[entry_length] == ':' ? 1 : 0);
      }
    }
  }
  char* slash = strrchr(found, '/');
  if (slash == nullptr) {
    snprintf(folder, size, ".");
  } else if (slash == found) {
    snprintf(folder, size, "/");
  } else {
    *slash = '\0';
    snprintf(folder, size, "%s", found);
  }
}

// Finds `word`, a program named as execvp would find it, into `found`.
bool find_program(const char* word, char* found, size_t size) {
  auto runnable = [](const char* path) {
    struct stat status {};
    return stat(path, &status) == 0 && S_ISREG(status.st_mode) && access(path, X_OK) == 0;
  };
  if (strchr(word, '/') != nullptr) {
    snprintf(found, size, "%s", word);
    return runnable(found);
  }
  const char* path = getenv("PATH");
  if (path == nullptr) {
    path = "/usr/local/bin:/usr/bin:/bin";
  }
  for (const char* entry = path;;) {
    const size_t entry_length = strcspn(entry, ":");
    snprintf(found, size, "%.*s%s%s", static_cast<int>(entry_length), entry,
             entry_length == 0 ? "" : "/", word);
    if (runnable(found)) {
      return true;
    }
    if (entry[entry_length] == '\0') {
      return false;
    }
    entry += entry_length + 1;
  }
}

void read_expect_file(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    bad_usage("cannot read the expect file %s (errno=%d)", path, errno);
  }
  text contents;
  append_to_end(contents, fd);
  int number = 0;
  for (const char* rest = contents.c_str(); *rest != '\0';) {
    ++number;
    const char* end = strchr(rest, '\n');
    const size_t length = end == nullptr ? strlen(rest) : static_cast<size_t>(end - rest);
    if (length > 0 && rest[0] != '#') {
      // The line names its tag: "FAIL TAG: ...".
      char tag[256] = "";
      const char* colon = strchr(rest, ':');
      if (colon != nullptr && colon >= rest + length) {
        colon = nullptr;
      }
      if (length > 5 && memcmp(rest, "FAIL ", 5) == 0 && colon != nullptr &&
          static_cast<size_t>(colon - rest - 5) < sizeof tag) {
        memcpy(tag, rest + 5, static_cast<size_t>(colon - rest - 5));
        tag[colon - rest - 5] = '\0';
      }
      if (tag[0] == '\0' || form_of(rest, length, tag) != verdict_form::fail) {
        bad_usage("%s:%d is no FAIL verdict line: %.*s", path, number,
                  static_cast<int>(length < 200 ? length : 200), rest);
      }
      append(expected_lines, rest, length);
      append(expected_lines, "\n");
    }
    rest += length + (end == nullptr ? 0 : 1);
  }
  release(contents);
}

void list_probes() {
  text out;
  for (const auto& known : known_probes) {
    appendf(out, "%-14s %-20s %s\n", known.tag, known.name, known.description);
  }
  emit(out);
  release(out);
}

// Takes the names: a probe's program or tag, a path, or a program of one's
// own in the probes' folder. Anything else is bad usage.
void resolve_names(char** names, int count) {
  const bool all = count == 0;
  probe_count = all ? static_cast<int>(sizeof known_probes / sizeof known_probes[0]) : count;
  probes = static_cast<probe_to_run*>(calloc(static_cast<size_t>(probe_count), sizeof *probes));
  if (probes == nullptr) {
    out_of_memory();
  }
  for (int index = 0; index < probe_count; ++index) {
    auto& probe = probes[index];
    const char* name = all ? known_probes[index].name : names[index];
    for (const auto& known : known_probes) {
      if (strcmp(name, known.name) == 0 || strcmp(name, known.tag) == 0) {
        probe.known = &known;
        name = known.name;
      }
    }
    snprintf(probe.label, sizeof probe.label, "%s", name);
    if (strchr(name, '/') != nullptr) {
      snprintf(probe.path, sizeof probe.path, "%s", name);
    } else {
      snprintf(probe.path, sizeof probe.path, "%s/%s", given.probe_dir, name);
      struct stat status {};
      if (probe.known == nullptr && lstat(probe.path, &status) != 0) {
        text names_known;
        for (const auto& known : known_probes) {
          appendf(names_known, "%s%s", names_known.empty() ? "" : ", ", known.tag);
        }
        bad_usage(
            "no probe is called %s; the probes are %s (by tag or as probe_TAG), a path, or "
            "a program in %s",
            name, names_known.c_str(), given.probe_dir);
      }
    }
    const char* base = strrchr(name, '/');
    base = base == nullptr ? name : base + 1;
    snprintf(probe.tag, sizeof probe.tag, "%s", starts_with(base, "probe_") ? base + 6 : base);
    if (probe.known == nullptr) {
      for (const auto& known : known_probes) {
        if (strcmp(base, known.name) == 0) {
          probe.known = &known;
        }
      }
    }
  }
}

void parse_arguments(int argc, char** argv, char* probe_dir, size_t probe_dir_size) {
  auto** names = static_cast<char**>(calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
  if (names == nullptr) {
    out_of_memory();
  }
  int name_count = 0;
  bool launcher_given = false;
  for (int index = 1; index < argc; ++index) {
    const char* argument = argv[index];
    const bool takes_value = strcmp(argument, "-d") == 0 || strcmp(argument, "-t") == 0 ||
                             strcmp(argument, "-n") == 0 || strcmp(argument, "--launcher") == 0 ||
                             strcmp(argument, "--junit") == 0 || strcmp(argument, "--expect") == 0;
    if (takes_value) {
      if (index + 1 >= argc) {
        bad_usage("%s needs a value", argument);
      }
      const char* value = argv[++index];
      if (strcmp(argument, "-d") == 0) {
        snprintf(probe_dir, probe_dir_size, "%s", value);
      } else if (strcmp(argument, "-t") == 0) {
        if (!read_count(value, LLONG_MAX / 1000, given.time_limit)) {
          bad_usage("-t needs a whole number of seconds above 0, and one it can hold");
        }
      } else if (strcmp(argument, "-n") == 0) {
        if (!read_count(value, LLONG_MAX / 1024, given.rounds)) {
          bad_usage("-n needs a count above 0, and one it can hold");
        }
      } else if (strcmp(argument, "--launcher") == 0) {
        given.launcher = value;
        launcher_given = true;
      } else if (strcmp(argument, "--junit") == 0) {
        given.junit = value;
      } else {
        given.expect = value;
      }
    } else if (strcmp(argument, "--tap") == 0) {
      given.tap = true;
    } else if (strcmp(argument, "-q") == 0) {
      given.explain = false;
    } else if (strcmp(argument, "--list") == 0) {
      given.list = true;
    } else if (strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0) {
      usage(1);
      _exit(0);
    } else if (strcmp(argument, "--") == 0) {
      while (++index < argc) {
        names[name_count++] = argv[index];
      }
    } else if (argument[0] == '-') {
      bad_usage("unknown option %s", argument);
    } else {
      names[name_count++] = argv[index];
    }
  }
  // No probe's name starts with -: such a name is a mistyped option.
  for (int index = 0; index < name_count; ++index) {
    if (names[index][0] == '-') {
      bad_usage("no probe is called %s", names[index]);
    }
  }
  if (launcher_given) {
    // Split on blanks, never taken as patterns; its first word must be a
    // program, found once here: one that cannot be run is the runner's
    // trouble, never a probe's.
    const size_t length = strlen(given.launcher);
    char* words = static_cast<char*>(malloc(length + 1));
    given.launcher_words = static_cast<char**>(calloc(length / 2 + 2, sizeof(char*)));
    if (words == nullptr || given.launcher_words == nullptr) {
      out_of_memory();
    }
    memcpy(words, given.launcher, length + 1);
    for (char* word = strtok(words, " \t\n"); word != nullptr; word = strtok(nullptr, " \t\n")) {
      given.launcher_words[given.launcher_count++] = word;
    }
    if (given.launcher_count == 0) {
      bad_usage("--launcher needs a command");
    }
    if (given.launcher_count > 60) {
      bad_usage("--launcher takes 60 words at most");
    }
    if (!find_program(given.launcher_words[0], given.launcher_program,
                      sizeof given.launcher_program)) {
      text message;
      appendf(message, "cannot run the launcher %s: not found or not executable",
              given.launcher_words[0]);
      note(message.c_str());
      _exit(2);
    }
  }
  given.probe_dir = probe_dir;
  if (given.expect != nullptr) {
    read_expect_file(given.expect);
  }
  if (!given.list) {
    if (name_count > 0 && given.rounds > LLONG_MAX / 1024 / name_count) {
      bad_usage("-n %lld times %d probes is more runs than the runner can count", given.rounds,
                name_count);
    }
    resolve_names(names, name_count);
  }
  free(static_cast<void*>(names));
}

void set_up_signals() {
  sigprocmask(SIG_SETMASK, nullptr, &inherited.mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0) {
      inherited.ignored[signal_number] = current.sa_handler == SIG_IGN;
    }
  }
  int input_pipe[2];
  if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(input_pipe, O_CLOEXEC) != 0) {
    const int error_number = errno;
    runner_trouble("cannot make a pipe (errno=%d)", error_number);
  }
  empty_input = input_pipe[0];
  close(input_pipe[1]);
  struct sigaction handler {};
  handler.sa_handler = on_signal;
  sigfillset(&handler.sa_mask);
  // A signal the runner was started with ignored stays ignored, as a
  // shell's trap leaves it.
  for (const int signal_number : ending_signals) {
    if (!inherited.ignored[signal_number]) {
      sigaction(signal_number, &handler, nullptr);
    }
  }
  // The runner must learn of its children's ends whatever it was started
  // with; the probes still get the SIGCHLD state it was started with.
  handler.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &handler, nullptr);
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigprocmask(SIG_UNBLOCK, &child, nullptr);
}

void read_own_machine(const char* argv0) {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) {
    path[length] = '\0';
  } else {
    snprintf(path, sizeof path, "%s", argv0);
  }
  const auto facts = facts_of(path);
  own_machine = facts.elf ? facts.machine : 0;
}

}  // namespace

int main(int argc, char** argv) {
  self = getpid();
  inherited.umask = umask(0);
  umask(inherited.umask);
  set_up_signals();

  static char probe_dir[PATH_MAX];
  folder_of_self(argv[0], probe_dir, sizeof probe_dir);
  append(table_path, probe_dir);
  append(table_path, "/verdict-lines.txt");
  parse_arguments(argc, argv, probe_dir, sizeof probe_dir);
  if (given.list) {
    list_probes();
    return 0;
  }
  read_own_machine(argv[0]);

  proc_readable = access("/proc/self/stat", R_OK) == 0;
  if (!proc_readable) {
    note(
        "process trees cannot be seen (no /proc): what leaves a probe's process group is "
        "not found, and a hung probe is killed with its process group alone");
  }
  make_hold(holding, self);
  start_guard();
  if (holding.made()) {
    enter_hold(holding, self);
  }
  subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  bool names_meet = false;
  bool reapers_run = false;
  for (int index = 0; index < probe_count; ++index) {
    const known_probe* known = probes[index].known;
    names_meet = names_meet || (known != nullptr && known->makes_a_name);
    reapers_run = reapers_run || (known != nullptr && known->reaps_a_child);
  }
  if (names_meet) {
    take_lock();
  }
  check_ending();

  const long long total = static_cast<long long>(probe_count) * given.rounds;
  progress = given.rounds > 1 && isatty(2) == 1;
  text out;
  text system;
  describe_system(system);
  if (given.tap) {
    appendf(out, "TAP version 13\n# %s\n1..%lld\n", system.c_str(), total);
  } else {
    appendf(out, "%s\n", system.c_str());
  }
  // Said once, before the rows, and only when it touches a probe that runs.
  static const char sigchld_notice[] =
      "started with SIGCHLD ignored, which the probes inherit: no child of theirs can be reaped "
      "(ECHILD), so the runs of the probes that reap one are BROKEN";
  const bool sigchld_ignored = inherited.ignored[SIGCHLD];
  if (sigchld_ignored && reapers_run) {
    appendf(out, "%s%s\n", given.tap ? "# " : "", sigchld_notice);
  }
  emit(out);

  long long counts[4] = {0, 0, 0, 0};
  long long total_ms = 0;
  long long run_number = 0;
  text cases;
  run_outcome outcome{};
  text meaning;
  text label;
  for (long long round = 1; round <= given.rounds; ++round) {
    for (int index = 0; index < probe_count; ++index) {
      auto& probe = probes[index];
      check_ending();
      run_once(probe, outcome);
      check_ending();
      if (outcome.verdict == fail_class && expected(outcome.detail.c_str())) {
        outcome.verdict = xfail_class;
      }
      // The probe is still run: its row keeps the exit status, the time
      // and the line the inherited state made it give.
      if (sigchld_ignored && probe.known != nullptr && probe.known->reaps_a_child &&
          strcmp(outcome.exit_status.c_str(), "-") != 0) {
        text marked;
        appendf(marked, "started with SIGCHLD ignored: %s", outcome.detail.c_str());
        clear(outcome.detail);
        append(outcome.detail, marked);
        release(marked);
        outcome.verdict = broken_class;
      }
      ++run_number;
      total_ms += outcome.elapsed_ms;
      ++counts[outcome.verdict];
      ++probe.runs[outcome.verdict];
      clear(label);
      append(label, probe.label);
      if (given.rounds > 1) {
        appendf(label, " (round %lld)", round);
      }
      clear(meaning);
      if (given.explain && (outcome.verdict == fail_class || outcome.verdict == xfail_class)) {
        meaning_of(meaning, outcome.detail.c_str());
      }
      const bool quiet = outcome.verdict == pass_class || outcome.verdict == xfail_class;
      const bool row_shown = given.tap || given.rounds == 1 || !quiet;
      clear(out);
      if (row_shown) {
        clear_progress();
      }
      // A launcher's messages, a line each.
      text errors;
      int error_lines = 0;
      int more_lines = 0;
      for (const char* rest = outcome.errors.c_str(); *rest != '\0';) {
        const char* end = strchr(rest, '\n');
        const size_t length = end == nullptr ? strlen(rest) : static_cast<size_t>(end - rest);
        if (error_lines < shown_error_lines) {
          append(errors, given.tap ? "    " : "  stderr: ");
          append_printable(errors, rest, length);
          append(errors, "\n");
          ++error_lines;
        } else {
          ++more_lines;
        }
        rest += length + (end == nullptr ? 0 : 1);
      }
      if (more_lines > 0) {
        appendf(errors, "%s(%d more lines)\n", given.tap ? "    " : "  stderr: ", more_lines);
      }
      if (given.tap) {
        appendf(out, "%s %lld - %s", outcome.verdict == pass_class ? "ok" : "not ok", run_number,
                label.c_str());
        if (outcome.verdict == xfail_class) {
          append(out, " # TODO a known deviation");
        }
        appendf(out, "\n  ---\n  class: %s\n  verdict: ", class_names[outcome.verdict]);
        append_yaml_quoted(out, outcome.detail.c_str());
        append(out, "\n");
        if (!meaning.empty()) {
          append(out, "  meaning: ");
          append_yaml_quoted(out, meaning.c_str());
          append(out, "\n");
        }
        append(out, "  exit_status: ");
        append_yaml_quoted(out, outcome.exit_status.c_str());
        appendf(out, "\n  duration_ms: %lld\n", outcome.elapsed_ms);
        if (!errors.empty()) {
          append(out, "  stderr: |\n");
          append(out, errors);
        }
        append(out, "  ...\n");
      } else if (row_shown) {
        appendf(out, "%-16s %-6s exit %-3s %6lld ms  %s\n", label.c_str(),
                class_names[outcome.verdict], outcome.exit_status.c_str(), outcome.elapsed_ms,
                outcome.detail.c_str());
        if (!meaning.empty()) {
          appendf(out, "  means: %s\n", meaning.c_str());
        }
        append(out, errors);
      }
      emit(out);
      release(errors);

      if (given.junit != nullptr) {
        append(cases, R"(    <testcase classname="conformance-probes" name=")");
        append_xml_escaped(cases, label.c_str());
        appendf(cases, R"(" time="%lld.%03lld")", outcome.elapsed_ms / 1000,
                outcome.elapsed_ms % 1000);
        if (outcome.verdict == pass_class && outcome.errors.empty()) {
          append(cases, "/>\n");
        } else {
          append(cases, ">\n");
          if (outcome.verdict == fail_class) {
            append(cases, R"(      <failure type="FAIL" message=")");
            append_xml_escaped(cases, outcome.detail.c_str());
            appendf(cases, "\">exit status %s", outcome.exit_status.c_str());
            if (!meaning.empty()) {
              append(cases, "\n");
              append_xml_escaped(cases, meaning.c_str());
            }
            append(cases, "</failure>\n");
          } else if (outcome.verdict == xfail_class) {
            append(cases, "      <skipped message=\"a known deviation: ");
            append_xml_escaped(cases, outcome.detail.c_str());
            append(cases, "\"/>\n");
          } else if (outcome.verdict == broken_class) {
            append(cases, R"(      <error type="BROKEN" message=")");
            append_xml_escaped(cases, outcome.detail.c_str());
            appendf(cases, "\">exit status %s</error>\n", outcome.exit_status.c_str());
          }
          if (!outcome.errors.empty()) {
            append(cases, "      <system-err>");
            append_xml_escaped(cases, errors.c_str());
            append(cases, "</system-err>\n");
          }
          append(cases, "    </testcase>\n");
        }
      }
      if (progress) {
        text line;
        appendf(line,
                "\rrun-probes: round %lld of %lld: %lld passed, %lld failed, %lld broken\033[K",
                round, given.rounds, counts[pass_class], counts[fail_class], counts[broken_class]);
        write_all(2, line.c_str(), line.size);
        release(line);
      }
    }
  }
  clear_progress();

  clear(out);
  if (given.rounds > 1) {
    for (int index = 0; index < probe_count; ++index) {
      const auto& probe = probes[index];
      appendf(out, "%s%-16s %lld runs: %lld PASS, %lld FAIL, %lld BROKEN", given.tap ? "# " : "",
              probe.label, given.rounds, probe.runs[pass_class], probe.runs[fail_class],
              probe.runs[broken_class]);
      if (probe.runs[xfail_class] > 0) {
        appendf(out, ", %lld XFAIL", probe.runs[xfail_class]);
      }
      append(out, "\n");
    }
  }
  appendf(out, "%s%lld passed, %lld failed", given.tap ? "# " : "", counts[pass_class],
          counts[fail_class]);
  if (counts[broken_class] > 0) {
    appendf(out, ", %lld broken", counts[broken_class]);
  }
  if (counts[xfail_class] > 0) {
    appendf(out, ", %lld expected", counts[xfail_class]);
  }
  append(out, "\n");
  emit(out);

  if (given.junit != nullptr) {
    text report;
    append(report, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    appendf(report,
            "<testsuites tests=\"%lld\" failures=\"%lld\" errors=\"%lld\" time=\"%lld.%03lld\">\n",
            total, counts[fail_class], counts[broken_class], total_ms / 1000, total_ms % 1000);
    appendf(report,
            "  <testsuite name=\"conformance-probes\" tests=\"%lld\" failures=\"%lld\" "
            "errors=\"%lld\" skipped=\"%lld\" time=\"%lld.%03lld\">\n",
            total, counts[fail_class], counts[broken_class], counts[xfail_class], total_ms / 1000,
            total_ms % 1000);
    append(report, "    <properties>\n      <property name=\"system\" value=\"");
    append_xml_escaped(report, system.c_str());
    append(report, "\"/>\n    </properties>\n");
    append(report, cases);
    append(report, "  </testsuite>\n</testsuites>\n");
    // The report is the user's file, made with the user's umask.
    const int fd = open(given.junit, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || !write_all(fd, report.c_str(), report.size) || close(fd) != 0) {
      const int error_number = errno;
      runner_trouble("cannot write the JUnit report %s (errno=%d)", given.junit, error_number);
    }
  }
  clean_up();
  return counts[fail_class] + counts[broken_class] == 0 ? 0 : 1;
}
