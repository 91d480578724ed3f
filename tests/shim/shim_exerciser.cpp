// A test-only program that makes the calls library-based clients make, so
// that the fault shim's rules for them can be tried on something small.
// Each scenario prints one line per step, "client STEP KEY=VALUE...", with
// what the step got: a result, the errno it left, and what it saw.
#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
// This libc's header declares pidfd_open without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Every wait with a timeout gets this one, so that a step can say whether
// it waited it out.
constexpr int timeout_ms = 200;

// How long a wait took against timeout_ms: at once, all of it, or neither.
const char* waited(clock_type::time_point start) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
  if (elapsed < timeout_ms / 2) {
    return "none";
  }
  return elapsed >= timeout_ms - 10 ? "full" : "partial";
}

void step(const char* name, long result, const std::string& extra = "") {
  std::printf("client %s result=%ld errno=%d%s\n", name, result, result < 0 ? errno : 0,
              extra.c_str());
}

// What was made, and the flags it was made with as a program sees them.
void made(const char* name, int fd) {
  if (fd < 0) {
    std::printf("client %s made=0 errno=%d\n", name, errno);
    return;
  }
  const bool nonblocking = (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
  const bool close_on_exec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
  std::printf("client %s made=1 errno=0 nonblock=%d cloexec=%d\n", name, nonblocking ? 1 : 0,
              close_on_exec ? 1 : 0);
}

const char* readiness(short revents) { return (revents & POLLIN) != 0 ? "ready" : "idle"; }

// An event counter and a pipe, read and written each way the libraries do.
void descriptors() {
  const int counter = eventfd(0, EFD_NONBLOCK);
  int ends[2] = {-1, -1};
  pipe(ends);
  char byte = 'x';
  write(ends[1], &byte, 1);
  step("pipe_read", read(ends[0], &byte, 1));
  step("eventfd_write", eventfd_write(counter, 5));
  eventfd_t value = 0;
  const int got = eventfd_read(counter, &value);
  step("eventfd_read", got, " value=" + std::to_string(value));
  const uint64_t three = 3;
  write(counter, &three, sizeof three);
  uint64_t read_back = 0;
  const ssize_t counter_read = read(counter, &read_back, sizeof read_back);
  step("counter_read", counter_read, " value=" + std::to_string(read_back));
  // GLib drains its counter 16 bytes at a time; the counter fills 8.
  const uint64_t four = 4;
  write(counter, &four, sizeof four);
  for (const char* name : {"wide_read", "wide_again"}) {
    uint64_t wide[2] = {0, 0};
    const ssize_t wide_read = read(counter, wide, sizeof wide);
    step(name, wide_read, " value=" + std::to_string(wide[0]));
  }
  step("close_pipe", close(ends[0]));
  close(ends[1]);
  step("close_eventfd", close(counter));
  // A descriptor made later with the counter's number is no counter.
  int again[2] = {-1, -1};
  pipe(again);
  write(again[1], &byte, 1);
  const int reused = again[0] == counter ? 1 : 0;
  step("reused_read", read(again[0], &byte, 1), " reused=" + std::to_string(reused));
}

// Polls a ready event counter beside a pipe, with the pipe ready, then
// without it, then with neither, by poll, ppoll and epoll_wait.
void waits() {
  const int counter = eventfd(1, EFD_NONBLOCK);
  int ends[2] = {-1, -1};
  pipe(ends);
  char byte = 'x';
  write(ends[1], &byte, 1);
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  // Reported by a pointer, as an event loop does, not by the descriptor.
  static int counter_source = 0;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &counter_source;
  step("epoll_ctl_counter", epoll_ctl(epoll_fd, EPOLL_CTL_ADD, counter, &event));
  event.data.fd = ends[0];
  step("epoll_ctl_pipe", epoll_ctl(epoll_fd, EPOLL_CTL_ADD, ends[0], &event));
  const timespec timeout{0, timeout_ms * 1000000L};
  pollfd ready[2] = {{counter, POLLIN, 0}, {ends[0], POLLIN, 0}};
  step("poll_now", poll(ready, 2, 0));
  for (const char* stage : {"both", "alone", "idle"}) {
    pollfd watched[2] = {{counter, POLLIN, 0}, {ends[0], POLLIN, 0}};
    auto start = clock_type::now();
    int result = poll(watched, 2, timeout_ms);
    step(("poll_" + std::string(stage)).c_str(), result,
         std::string(" eventfd=") + readiness(watched[0].revents) +
             " pipe=" + readiness(watched[1].revents) + " wait=" + waited(start) +
             " fd=" + std::to_string(watched[0].fd == counter ? 1 : 0));
    watched[0].revents = watched[1].revents = 0;
    start = clock_type::now();
    result = ppoll(watched, 2, &timeout, nullptr);
    step(("ppoll_" + std::string(stage)).c_str(), result,
         std::string(" eventfd=") + readiness(watched[0].revents) +
             " pipe=" + readiness(watched[1].revents) + " wait=" + waited(start));
    epoll_event events[4]{};
    start = clock_type::now();
    result = epoll_wait(epoll_fd, events, 4, timeout_ms);
    bool counter_seen = false;
    bool pipe_seen = false;
    for (int index = 0; index < result; ++index) {
      counter_seen = counter_seen || events[index].data.ptr == &counter_source;
      pipe_seen = pipe_seen || events[index].data.fd == ends[0];
    }
    step(("epoll_" + std::string(stage)).c_str(), result,
         std::string(" eventfd=") + (counter_seen ? "ready" : "idle") +
             " pipe=" + (pipe_seen ? "ready" : "idle") + " wait=" + waited(start));
    if (std::string(stage) == "both") {
      read(ends[0], &byte, 1);
    } else {
      uint64_t count = 0;
      read(counter, &count, sizeof count);
    }
  }
}

// What epoll_wait reports of `fd` without waiting: ready for reading,
// writing, both or neither.
void epoll_look(int epoll_fd, int fd, const char* name) {
  epoll_event events[1]{};
  const int result = epoll_wait(epoll_fd, events, 1, 0);
  const bool seen = result == 1 && events[0].data.fd == fd;
  std::printf("client %s result=%d errno=%d in=%d out=%d\n", name, result, result < 0 ? errno : 0,
              seen && (events[0].events & EPOLLIN) != 0 ? 1 : 0,
              seen && (events[0].events & EPOLLOUT) != 0 ? 1 : 0);
}

// A readable event counter left unread, looked at twice by poll and by
// epoll_wait, then read and raised, then watched for writing instead, then
// taken out of the set, as an event loop updates and removes a source.
void levels() {
  const int counter = eventfd(1, EFD_NONBLOCK);
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = counter;
  step("epoll_add", epoll_ctl(epoll_fd, EPOLL_CTL_ADD, counter, &event));
  for (const char* name : {"poll_first", "poll_again"}) {
    pollfd watched{counter, POLLIN, 0};
    step(name, poll(&watched, 1, 0));
  }
  epoll_look(epoll_fd, counter, "epoll_first");
  epoll_look(epoll_fd, counter, "epoll_again");
  eventfd_t count = 0;
  eventfd_read(counter, &count);
  eventfd_write(counter, 1);
  pollfd watched{counter, POLLIN, 0};
  step("poll_raised", poll(&watched, 1, 0));
  epoll_look(epoll_fd, counter, "epoll_raised");
  event.events = EPOLLOUT;
  step("epoll_mod", epoll_ctl(epoll_fd, EPOLL_CTL_MOD, counter, &event));
  epoll_look(epoll_fd, counter, "epoll_modified");
  step("epoll_del", epoll_ctl(epoll_fd, EPOLL_CTL_DEL, counter, nullptr));
  epoll_look(epoll_fd, counter, "epoll_deleted");
  // A copy fcntl made, watched as libwayland watches the descriptors it is
  // given, and read through the original.
  const int copy = fcntl(counter, F_DUPFD_CLOEXEC, 0);
  event.events = EPOLLIN;
  event.data.fd = copy;
  step("copy_add", epoll_ctl(epoll_fd, EPOLL_CTL_ADD, copy, &event));
  epoll_look(epoll_fd, copy, "copy_first");
  epoll_look(epoll_fd, copy, "copy_again");
  eventfd_read(counter, &count);
  eventfd_write(counter, 1);
  epoll_look(epoll_fd, copy, "copy_raised");
  close(copy);
  close(epoll_fd);
  close(counter);
}

void on_alarm(int /*signal*/) {}

// The wakes get a budget of their own, wide beside the raise 50 ms in, so
// that a loaded virtual machine's stall is not read as a wait that only its
// timeout ended.
constexpr int wake_budget_ms = 500;
constexpr int raise_after_ms = 50;

// An event counter raised by another thread a while into each wait, by
// poll, ppoll and epoll_wait, with a timeout and then without one, which a
// timer's signal ends if nothing else does.
void wakes() {
  const int counter = eventfd(0, EFD_NONBLOCK);
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = counter;
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, counter, &event);
  struct sigaction handler {};
  handler.sa_handler = on_alarm;
  sigaction(SIGALRM, &handler, nullptr);
  const timespec timeout{0, wake_budget_ms * 1000000L};
  for (const char* form : {"timed", "untimed"}) {
    const bool timed = std::string(form) == "timed";
    for (const char* call : {"poll", "ppoll", "epoll"}) {
      std::thread raiser([counter] {
        std::this_thread::sleep_for(std::chrono::milliseconds(raise_after_ms));
        eventfd_write(counter, 1);
      });
      // Ends an untimed wait that nothing wakes, with EINTR.
      constexpr int alarm_after_ms = 3 * wake_budget_ms;
      const itimerval alarm_after{{0, 0}, {alarm_after_ms / 1000, alarm_after_ms % 1000 * 1000}};
      setitimer(ITIMER_REAL, &alarm_after, nullptr);
      const auto start = clock_type::now();
      pollfd watched{counter, POLLIN, 0};
      int result = 0;
      if (std::string(call) == "poll") {
        result = poll(&watched, 1, timed ? wake_budget_ms : -1);
      } else if (std::string(call) == "ppoll") {
        result = ppoll(&watched, 1, timed ? &timeout : nullptr, nullptr);
      } else {
        epoll_event events[1]{};
        result = epoll_wait(epoll_fd, events, 1, timed ? wake_budget_ms : -1);
      }
      const int wait_errno = errno;
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
      const itimerval disarmed{};
      setitimer(ITIMER_REAL, &disarmed, nullptr);
      raiser.join();
      errno = wait_errno;
      // Only a wait that nothing but its timeout ended lasts all of it; one
      // that not even that ended lasts until the timer's signal.
      const char* woken = elapsed < wake_budget_ms       ? "soon"
                          : elapsed < 2 * wake_budget_ms ? "timeout"
                                                         : "never";
      step((std::string(call) + "_" + form).c_str(), result, std::string(" woken=") + woken);
      eventfd_t count = 0;
      eventfd_read(counter, &count);
    }
  }
  close(epoll_fd);
  close(counter);
}

// A timer armed at an absolute time 100 ms ahead, waited for by poll.
void timer() {
  const int timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  // Taken before the deadline is read, so that a timer that fires at its
  // deadline has waited at least 100 ms however slow the steps between.
  const auto armed = clock_type::now();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  itimerspec arm{};
  arm.it_value = now;
  arm.it_value.tv_nsec += 100000000L;
  if (arm.it_value.tv_nsec >= 1000000000L) {
    arm.it_value.tv_nsec -= 1000000000L;
    ++arm.it_value.tv_sec;
  }
  step("arm_absolute", timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &arm, nullptr));
  pollfd watched{timer_fd, POLLIN, 0};
  const int fired = poll(&watched, 1, 3 * timeout_ms);
  const bool early = clock_type::now() - armed < std::chrono::milliseconds(100);
  step("fired_absolute", fired, std::string(" early=") + (early ? "1" : "0"));
  arm.it_value = {0, 100000000L};
  step("arm_relative", timerfd_settime(timer_fd, 0, &arm, nullptr));
  step("fired_relative", poll(&watched, 1, 3 * timeout_ms));
  uint64_t expirations = 0;
  read(timer_fd, &expirations, sizeof expirations);
  // Armed, then disarmed before it expires.
  step("arm_again", timerfd_settime(timer_fd, 0, &arm, nullptr));
  const itimerspec disarm{};
  step("disarm", timerfd_settime(timer_fd, 0, &disarm, nullptr));
  step("fired_disarmed", poll(&watched, 1, 3 * timeout_ms));
  close(timer_fd);
}

// Each descriptor maker with the flags the libraries give, and without.
void create() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR1);
  made("signalfd", signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
  made("signalfd_plain", signalfd(-1, &mask, 0));
  made("timerfd", timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  made("timerfd_plain", timerfd_create(CLOCK_MONOTONIC, 0));
  made("eventfd", eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  made("eventfd_plain", eventfd(0, 0));
  made("pidfd_open", pidfd_open(getpid(), PIDFD_NONBLOCK));
  made("pidfd_open_plain", pidfd_open(getpid(), 0));
  made("sys_pidfd_open", static_cast<int>(syscall(SYS_pidfd_open, getpid(), PIDFD_NONBLOCK)));
  made("sys_pidfd_open_plain", static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0)));
  made("epoll", epoll_create1(EPOLL_CLOEXEC));
  // Any other number passes through the shim unseen.
  step("sys_getpid", syscall(SYS_getpid) == getpid() ? 0 : -1);
}

// A display connection in one process: a listener at an abstract name the
// kernel picks, a client connected to it, and a sealed memory file passed
// from the one to the other.
void sockets() {
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  made("listener", listener);
  // An abstract name of its own: not every system picks one itself.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "shim-exerciser." + std::to_string(getpid());
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto bound = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  step("bind", bind(listener, reinterpret_cast<sockaddr*>(&address), bound));
  step("listen", listen(listener, 1));
  socklen_t length = sizeof address;
  const int named = getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  step("named", named, " length=" + std::to_string(length));
  const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  step("connect", connect(connection, reinterpret_cast<sockaddr*>(&address), length));
  const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  made("accepted", accepted);

  const int pool = memfd_create("shim-exerciser", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  made("memfd", pool);
  step("seal", fcntl(pool, F_ADD_SEALS, F_SEAL_SHRINK));
  const int seals = fcntl(pool, F_GET_SEALS);
  step("seals", seals, " value=" + std::to_string(seals));

  char byte = 'P';
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &pool, sizeof pool);
  step("sent", sendmsg(connection, &message, MSG_NOSIGNAL));

  char received_control[CMSG_SPACE(sizeof(int))] = {};
  msghdr received{};
  received.msg_iov = &data;
  received.msg_iovlen = 1;
  received.msg_control = received_control;
  received.msg_controllen = sizeof received_control;
  // The number the passed descriptor is to take, the lowest free one.
  const int lowest = dup(0);
  close(lowest);
  // Not waiting: where the accepted socket blocks all the same (an
  // emulator that drops SOCK_NONBLOCK), a send that moved nothing must not
  // hang the receive.
  const ssize_t got = recvmsg(accepted, &received, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  const cmsghdr* first = got < 0 ? nullptr : CMSG_FIRSTHDR(&received);
  int passed = -1;
  std::string seen = " rights=" + std::to_string(first == nullptr ? 0 : 1) +
                     " ctrunc=" + std::to_string((received.msg_flags & MSG_CTRUNC) != 0 ? 1 : 0);
  if (first != nullptr) {
    std::memcpy(&passed, CMSG_DATA(first), sizeof passed);
    seen += " type=" + std::to_string(first->cmsg_type) +
            " cloexec=" + std::to_string((fcntl(passed, F_GETFD) & FD_CLOEXEC) != 0 ? 1 : 0);
  }
  step("received", static_cast<long>(got), seen);
  // A descriptor dropped on its way is closed, and its number free again.
  const int after = dup(0);
  step("after", 0, " reused=" + std::to_string(after == lowest ? 1 : 0));
  for (const int fd : {after, passed, pool, accepted, connection, listener}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

// Reaps a child through its pidfd, falling back to its ID as the libraries
// do when a pidfd wait fails.
void reap(const char* name, bool by_syscall, int exit_code) {
  const pid_t child = fork();
  if (child == 0) {
    _exit(exit_code);
  }
  const int pidfd =
      by_syscall ? static_cast<int>(syscall(SYS_pidfd_open, child, 0)) : pidfd_open(child, 0);
  siginfo_t info{};
  const int result =
      by_syscall ? static_cast<int>(syscall(SYS_waitid, P_PIDFD, pidfd, &info, WEXITED, nullptr))
                 : waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
  step(name, result, " status=" + std::to_string(info.si_status));
  if (result < 0) {
    siginfo_t fallback{};
    const int reaped = waitid(P_PID, static_cast<id_t>(child), &fallback, WEXITED);
    step((std::string(name) + "_fallback").c_str(), reaped,
         " status=" + std::to_string(fallback.si_status));
  }
  close(pidfd);
}

// A child reaped by waitpid, ended by an exit or by SIGKILL.
void reap_by_pid(const char* name, bool killed) {
  const pid_t child = fork();
  if (child == 0) {
    if (killed) {
      pause();
    }
    _exit(7);
  }
  if (killed) {
    kill(child, SIGKILL);
  }
  int status = 0;
  const pid_t reaped = waitpid(child, &status, 0);
  step(name, reaped == child ? 0 : -1,
       " exited=" + std::to_string(WIFEXITED(status) ? 1 : 0) +
           " code=" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
           " signal=" + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : -1));
}

void children() {
  reap("waitid", false, 7);
  reap("sys_waitid", true, 9);
  reap_by_pid("waitpid_exited", false);
  reap_by_pid("waitpid_killed", true);
}

void semaphore_wait(sem_t* handle, const char* name) {
  // Timed from before the deadline is read, so that a wait that lasts until
  // it counts as waited out however long the reading itself takes.
  const auto start = clock_type::now();
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += timeout_ms * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    ++deadline.tv_sec;
  }
  const int result = sem_timedwait(handle, &deadline);
  step(name, result, std::string(" wait=") + waited(start));
}

// A named semaphore beside an unnamed one.
void semaphores(const char* name) {
  sem_t* named = sem_open(name, O_CREAT | O_EXCL, 0600, 0);
  made("sem_open", named == SEM_FAILED ? -1 : 0);
  sem_unlink(name);
  sem_t unnamed;
  sem_init(&unnamed, 0, 0);
  step("trywait", sem_trywait(named));
  step("trywait_unnamed", sem_trywait(&unnamed));
  semaphore_wait(named, "timedwait");
  sem_post(named);
  semaphore_wait(named, "timedwait_posted");
  // A post that comes while the wait blocks, from another thread.
  std::thread poster([named] {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms / 10));
    sem_post(named);
  });
  semaphore_wait(named, "timedwait_woken");
  poster.join();
  // The count read while another thread waits on it.
  std::thread waiter([named] { semaphore_wait(named, "timedwait_waiter"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms / 4));
  int value = 1;
  const int got = sem_getvalue(named, &value);
  step("value_waited", got, " value=" + std::to_string(value));
  waiter.join();
  semaphore_wait(&unnamed, "timedwait_unnamed");
  sem_close(named);
  // An unnamed semaphore where the closed one's handle pointed is none of
  // the shim's handles.
  void* place = mmap(named, sizeof(sem_t), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (place == named) {
    sem_init(static_cast<sem_t*>(place), 0, 0);
  }
  step("trywait_reused", place == named ? sem_trywait(static_cast<sem_t*>(place)) : -1,
       std::string(" reused=") + (place == named ? "1" : "0"));
}

// A shared-memory object beside another file, each sized and stat'ed.
void shared_memory(const char* name) {
  constexpr off_t size = 4096;
  const int object = shm_open(name, O_CREAT | O_EXCL | O_RDWR, 0600);
  made("shm_open", object);
  shm_unlink(name);
  const int other = memfd_create("other", 0);
  step("ftruncate", ftruncate(object, size));
  ftruncate64(other, size);
  struct stat status {};
  int result = fstat(object, &status);
  step("fstat_shm", result, " size=" + std::to_string(status.st_size));
  struct stat64 status64 {};
  result = fstat64(object, &status64);
  step("fstat64_shm", result, " size=" + std::to_string(status64.st_size));
  status = {};
  result = fstat(other, &status);
  step("fstat_other", result, " size=" + std::to_string(status.st_size));
  void* mapped = mmap64(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, object, 0);
  step("mmap64", mapped == MAP_FAILED ? -1 : 0);
}

// Two threads raise one event counter by one, `each` times each.
void threads(int each) {
  const int counter = eventfd(0, 0);
  const auto raise = [&] {
    const uint64_t one = 1;
    for (int time = 0; time < each; ++time) {
      write(counter, &one, sizeof one);
    }
  };
  std::thread first(raise);
  std::thread second(raise);
  first.join();
  second.join();
  uint64_t total = 0;
  const ssize_t got = read(counter, &total, sizeof total);
  step("counter", got, " value=" + std::to_string(total));
}

// Threads that make cheap calls at once, as often as they can, one of no
// descriptor and one of an event counter: a count kept without atomics
// loses some of them.
void contend(int thread_count, int each) {
  const int counter = eventfd(0, 0);
  struct failures {
    int sigemptyset = 0;
    int fstat = 0;
  };
  std::vector<failures> failed(static_cast<size_t>(thread_count));
  std::vector<std::thread> threads;
  for (auto& failures : failed) {
    threads.emplace_back([&failures, counter, each] {
      sigset_t set;
      struct stat status {};
      for (int time = 0; time < each; ++time) {
        failures.sigemptyset += sigemptyset(&set) < 0 ? 1 : 0;
        failures.fstat += fstat(counter, &status) < 0 ? 1 : 0;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  failures total;
  for (const auto& failures : failed) {
    total.sigemptyset += failures.sigemptyset;
    total.fstat += failures.fstat;
  }
  step("contended", 0,
       " sigemptyset=" + std::to_string(total.sigemptyset) +
           " fstat=" + std::to_string(total.fstat));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "";
  const std::string name = "/shim-exerciser-" + std::to_string(getpid());
  if (scenario == "descriptors") {
    descriptors();
  } else if (scenario == "waits") {
    waits();
  } else if (scenario == "levels") {
    levels();
  } else if (scenario == "wakes") {
    wakes();
  } else if (scenario == "timer") {
    timer();
  } else if (scenario == "create") {
    create();
  } else if (scenario == "sockets") {
    sockets();
  } else if (scenario == "children") {
    children();
  } else if (scenario == "semaphores") {
    semaphores(name.c_str());
  } else if (scenario == "shared_memory") {
    shared_memory(name.c_str());
  } else if (scenario == "threads" && argc > 2) {
    threads(std::atoi(argv[2]));
  } else if (scenario == "contend" && argc > 3) {
    contend(std::atoi(argv[2]), std::atoi(argv[3]));
  } else {
    std::fprintf(stderr, "usage: shim_exerciser SCENARIO\n");
    return 2;
  }
  return 0;
}
