// The first process of the probes' initramfs: sets up the file systems the
// probes need, runs run-probes on the console and powers the machine off,
// so that a kernel under test boots, prints every verdict and ends by
// itself. A bare program like the probes, so that the image holds no shell
// and no tool: the C library and what the probes need, nothing else.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace {

char runner_path[] = "/probes/run-probes";

// Written straight to the descriptor, a line at a time: nothing is left in
// a buffer when the runner starts or the machine powers off.
// NOLINTNEXTLINE(cert-dcl50-cpp): printf-like, for the compiler to check the format
__attribute__((format(printf, 2, 3))) void say(int fd, const char* format, ...) {
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  const int length = vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (length <= 0) {
    return;
  }
  size_t left =
      static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;
  const char* rest = line;
  while (left > 0) {
    const ssize_t written = write(fd, rest, left);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    rest += written;
    left -= static_cast<size_t>(written);
  }
}

void trouble(const char* what, int error_number) {
  say(2, "probes-init: %s (errno=%d)\n", what, error_number);
}

// A mount that fails is told and not fatal: the probes that do not need it
// still give their verdicts, and the line says why the others fail.
void mount_or_tell(const char* type, const char* target, const char* options) {
  if (mount(type, target, type, 0, options) != 0) {
    char what[128];
    snprintf(what, sizeof what, "cannot mount %s on %s", type, target);
    trouble(what, errno);
  }
}

// The kernel opens the console for init only if the image has a
// /dev/console node, which an archive made without root cannot hold: the
// console is reached through devtmpfs instead.
void take_console() {
  const int console = open("/dev/console", O_RDWR);
  if (console < 0) {
    // Nowhere to say it; the machine still powers off.
    return;
  }
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (console != fd) {
      dup2(console, fd);
    }
  }
  if (console > STDERR_FILENO) {
    close(console);
  }
}

void set_up_file_systems() {
  // devtmpfs is mounted before there is a console to tell of its failure.
  int devtmpfs_error = 0;
  if (mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr) != 0 && errno != EBUSY) {
    devtmpfs_error = errno;
  }
  take_console();
  if (devtmpfs_error != 0) {
    trouble("cannot mount devtmpfs on /dev", devtmpfs_error);
  }
  mount_or_tell("proc", "/proc", nullptr);
  mount_or_tell("sysfs", "/sys", nullptr);
  if (mkdir("/dev/shm", 0755) != 0 && errno != EEXIST) {
    trouble("cannot make /dev/shm", errno);
  }
  mount_or_tell("tmpfs", "/dev/shm", "mode=1777");
  mount_or_tell("tmpfs", "/tmp", "mode=1777");
}

// The status of the runner as a shell gives it: its exit status, or 128
// and the number of the signal that killed it. -1 if it could not be run
// or waited for.
int run_runner(char** argv) {
  const pid_t runner = fork();
  if (runner < 0) {
    trouble("cannot start run-probes (fork)", errno);
    return -1;
  }
  if (runner == 0) {
    // The kernel hands init the words after "--" on its command line as
    // argv[1..]: they are the runner's options.
    argv[0] = runner_path;
    execv(runner_path, argv);
    trouble("cannot run /probes/run-probes (execv)", errno);
    _exit(127);
  }
  // Every orphan of the machine becomes a child of init: each is reaped as
  // it ends, until the runner ends.
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(-1, &status, 0);
    if (ended < 0) {
      if (errno == EINTR) {
        continue;
      }
      trouble("cannot wait for run-probes (waitpid)", errno);
      return -1;
    }
    if (ended != runner) {
      continue;
    }
    if (WIFEXITED(status)) {
      return WEXITSTATUS(status);
    }
    return 128 + WTERMSIG(status);
  }
}

// The kernel panics if init ends, so it never does: a power-off that
// fails leaves it waiting for good rather than spinning.
[[noreturn]] void power_off() {
  sync();
  reboot(RB_POWER_OFF);
  trouble("cannot power off (reboot)", errno);
  for (;;) {
    pause();
  }
}

}  // namespace

int main(int /*argc*/, char** argv) {
  set_up_file_systems();
  const int status = run_runner(argv);
  if (status >= 0) {
    say(1, "run-probes exit status: %d\n", status);
  }
  power_off();
}
