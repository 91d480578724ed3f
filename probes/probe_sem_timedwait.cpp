// Named semaphores as a process pool uses them: made exclusively, removed
// from the namespace at once and used through the handle alone; tried
// without waiting, waited for with a deadline that passes, placed where a
// system that keeps deadlines to whole seconds misses it, and then taken
// within a deadline when a forked child posts on the handle it inherited,
// a moment into the wait, which the post must end well before its
// deadline; before it posts, the child reads the count 0 with the parent
// waiting. Every wait has a deadline, so a post that never arrives gives
// its line instead of a hang, and an alarm behind it, so that a deadline
// the system does not keep (read on another clock) gives one too.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "probe_contract.h"
#include "probe_time.h"

extern const char facility_tag[] = "sem_timedwait";

namespace {

constexpr const char* sem_name = "/vx_test_sem_timedwait";
constexpr int create_flags = O_CREAT | O_EXCL;
constexpr mode_t create_mode = 0600;
constexpr clockid_t deadline_clock = CLOCK_REALTIME;  // sem_timedwait's own
constexpr long long expiring_wait_ns = 100 * nanoseconds_per_millisecond;
// How long after its deadline a wait that times out may end.
constexpr long long lateness_allowed_ns = 400 * nanoseconds_per_millisecond;
// Where in its second the expiring wait's deadline falls: kept to whole
// seconds, such a deadline is taken at least 100 ms early or 500 ms late.
constexpr long long earliest_fraction_ns = 100 * nanoseconds_per_millisecond;
constexpr long long latest_fraction_ns = 500 * nanoseconds_per_millisecond;
constexpr long long posted_wait_ns = nanoseconds_per_second;
// How long the child waits before its post, so that the post finds the
// parent waiting.
constexpr timespec post_delay = {.tv_sec = 0, .tv_nsec = 50000000L};
// Rung this long into a wait whose deadline is a second at most: the wait
// ends with EINTR where the deadline did not end it.
constexpr unsigned backstop_seconds = 2;

volatile sig_atomic_t backstop_rang = 0;

void on_backstop(int /*signal_number*/) { backstop_rang = 1; }

enum child_exit_code : int {
  child_posted = 0,
  child_post_failed = 1,
  child_value_with_waiter_wrong = 2,
};

// The child's whole script: a moment's pause, then read the count, with the
// parent waiting, post on the handle it inherited and end. It posts
// whatever it read, so that the parent's wait ends and the exit code says
// what the child saw.
[[noreturn]] void run_child(sem_t* handle) {
  nanosleep(&post_delay, nullptr);
  int value_with_waiter = -1;
  const bool read_zero = sem_getvalue(handle, &value_with_waiter) == 0 && value_with_waiter == 0;
  if (sem_post(handle) < 0) {
    std::_Exit(child_post_failed);
  }
  std::_Exit(read_zero ? child_posted : child_value_with_waiter_wrong);
}

}  // namespace

int main() {
  FAIL_STEP_IF(!pre_clean(sem_unlink, sem_name), "sem_unlink pre-clean");
  sem_t* const handle = sem_open(sem_name, create_flags, create_mode, 0 /* initial count */);
  FAIL_STEP_IF(handle == SEM_FAILED, "sem_open create");
  // Made, the second is not ours to judge by; its number is the call's
  // only when it failed.
  FAIL_STEP_IF(sem_open(sem_name, create_flags, create_mode, 0 /* initial count */) != SEM_FAILED ||
                   errno != EEXIST,
               "sem_open exclusive");
  FAIL_STEP_IF(sem_unlink(sem_name) < 0, "sem_unlink");
  FAIL_STEP_IF(sem_trywait(handle) == 0 || errno != EAGAIN, "sem_trywait");

  // Without SA_RESTART, so that the alarm ends the wait it rings in; and
  // unblocked, in case the probe was started with SIGALRM blocked.
  struct sigaction backstop = {};
  backstop.sa_handler = on_backstop;
  FAIL_STEP_IF(sigaction(SIGALRM, &backstop, nullptr) < 0, "sigaction backstop");
  sigset_t backstop_set;
  FAIL_STEP_IF(sigemptyset(&backstop_set) < 0 || sigaddset(&backstop_set, SIGALRM) < 0,
               "sigset setup");
  FAIL_STEP_IF(sigprocmask(SIG_UNBLOCK, &backstop_set, nullptr) < 0, "sigprocmask unblock");

  // A system that keeps deadlines to whole seconds ends a wait early or
  // late by as much as the deadline falls from a whole second, which is
  // little near one: the probe first sleeps, if it must, until a deadline
  // 100 ms ahead falls 100 to 500 ms into its second.
  timespec now;
  FAIL_STEP_IF(clock_gettime(deadline_clock, &now) < 0, "clock_gettime align");
  const long long fraction = (nanoseconds_of(now) + expiring_wait_ns) % nanoseconds_per_second;
  const bool placed = fraction >= earliest_fraction_ns && fraction <= latest_fraction_ns;
  const timespec pause = timespec_of(
      placed ? 0
             : (earliest_fraction_ns - fraction + nanoseconds_per_second) % nanoseconds_per_second);
  FAIL_STEP_IF(nanosleep(&pause, nullptr) < 0, "nanosleep align");
  timespec start;
  FAIL_STEP_IF(clock_gettime(deadline_clock, &start) < 0, "clock_gettime start");
  const long long expiring_deadline = nanoseconds_of(start) + expiring_wait_ns;
  const timespec expiring = timespec_of(expiring_deadline);
  // A wait the alarm ended is judged by when it ended, as a late one. A
  // failed run leaves the alarm as it is: the probe ends before it rings.
  alarm(backstop_seconds);
  FAIL_STEP_IF(sem_timedwait(handle, &expiring) == 0 ||
                   (errno != ETIMEDOUT && (errno != EINTR || backstop_rang == 0)),
               "sem_timedwait expiring");
  alarm(0 /* disarm */);
  timespec end;
  FAIL_STEP_IF(clock_gettime(deadline_clock, &end) < 0, "clock_gettime end");
  const long long ended = nanoseconds_of(end);
  if (ended < expiring_deadline || ended > expiring_deadline + lateness_allowed_ns) {
    std::printf("FAIL sem_timedwait: timed out after ms=%lld\n",
                (ended - nanoseconds_of(start)) / nanoseconds_per_millisecond);
    return 1;
  }

  const pid_t child = fork();
  FAIL_STEP_IF(child < 0, "fork");
  if (child == 0) {
    run_child(handle);
  }
  FAIL_STEP_IF(clock_gettime(deadline_clock, &now) < 0, "clock_gettime posted");
  const long long posted_start = nanoseconds_of(now);
  const long long posted_deadline = posted_start + posted_wait_ns;
  const timespec posted = timespec_of(posted_deadline);
  alarm(backstop_seconds);
  FAIL_STEP_IF(sem_timedwait(handle, &posted) < 0, "sem_timedwait posted");
  alarm(0 /* disarm */);
  FAIL_STEP_IF(clock_gettime(deadline_clock, &now) < 0, "clock_gettime posted end");
  // The post came a moment into the wait: a wait that took the count only
  // at its deadline was not woken by the post.
  if (nanoseconds_of(now) >= posted_deadline) {
    std::printf("FAIL sem_timedwait: posted woke at timeout ms=%lld\n",
                (nanoseconds_of(now) - posted_start) / nanoseconds_per_millisecond);
    return 1;
  }
  // The post was the child's last step, and it was taken: the wait cannot
  // block for long.
  int wait_status = 0;
  FAIL_STEP_IF(waitpid(child, &wait_status, 0) < 0, "waitpid");
  if (!exited_cleanly(wait_status)) {
    std::printf("FAIL sem_timedwait: child status=%d\n", wait_status);
    return 1;
  }
  int final_value = -1;
  if (sem_getvalue(handle, &final_value) < 0 || final_value != 0) {
    std::printf("FAIL sem_timedwait: final value=%d\n", final_value);
    return 1;
  }
  FAIL_STEP_IF(sem_close(handle) < 0, "sem_close");
  std::puts("PASS sem_timedwait");
  return 0;
}
