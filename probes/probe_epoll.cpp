// The wait of an event loop built on epoll: a signal descriptor, a timer
// descriptor armed at an absolute time and an event counter, all made
// non-blocking and close-on-exec, wait in one epoll set. Nothing is ready
// before anything happens. A forked child signals its parent and raises
// the counter; the timer expires at its deadline. Each descriptor is then
// reported ready, and read, once: the signal's record, the count, and the
// timer's expirations, reported no earlier than its deadline. Afterwards
// nothing is ready, and a second, repeating timer, armed and disarmed at
// once, is never reported. The first timer, armed again, must then wake a
// waiting epoll_wait well before the wait's timeout. The counter, raised
// again and left unread, is reported by each look; watched for writing
// instead, it is reported writable only; taken out of the set, it is not
// reported. Last, fcntl must show each descriptor non-blocking and
// close-on-exec, as made. Every wait is bounded, so a descriptor that is
// never reported gives its line instead of a hang.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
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

extern const char facility_tag[] = "epoll";

namespace {

constexpr int probe_signal = SIGUSR1;
constexpr int expected_code = SI_USER;  // sent by kill
constexpr int signalfd_flags = SFD_NONBLOCK | SFD_CLOEXEC;
constexpr clockid_t timer_clock = CLOCK_MONOTONIC;
constexpr int timerfd_flags = TFD_NONBLOCK | TFD_CLOEXEC;
constexpr int counter_flags = EFD_NONBLOCK | EFD_CLOEXEC;
constexpr int epoll_flags = EPOLL_CLOEXEC;
constexpr unsigned watched_events = EPOLLIN;
constexpr unsigned modified_events = EPOLLOUT;
// A level left as it was is reported by every look, not once.
constexpr int level_looks = 2;
constexpr long long timer_delay_ns = 100 * nanoseconds_per_millisecond;
// The disarmed timer would have expired well before the armed one. It
// repeats, so that it is still armed when it is disarmed however long the
// system takes between the two calls: a one-shot timer that expired in
// between has nothing left for a disarming to cancel, or to keep.
constexpr itimerspec disarmed_arming = {.it_interval = {.tv_sec = 0, .tv_nsec = 20000000L},
                                        .it_value = {.tv_sec = 0, .tv_nsec = 20000000L}};
constexpr itimerspec disarming = {};
// How long after the deadline the probe waits for the last descriptor,
// so that the whole wait stays within a second.
constexpr long long collect_slack_ns = 900 * nanoseconds_per_millisecond;
// The wait for the timer armed again: it fires 100 ms in, and must wake
// the wait within 250 ms of that.
constexpr int wake_timeout_ms = 500;
constexpr long long wake_limit_ms = timer_delay_ns / nanoseconds_per_millisecond + 250;
// A wait that only its timeout ended is tried once more.
constexpr int wake_attempts = 2;
constexpr int most_events = 4;
constexpr unsigned long long child_increment = 1;

enum child_exit_code : int { child_passed = 0, child_kill_failed = 1, child_write_failed = 2 };

// The child's whole script: signal the parent, raise the counter, end. It
// signals only the process that forked it: an adopter would be ended by
// SIGUSR1, and a broken getppid giving 0 or -1 would signal a group or
// everyone.
[[noreturn]] void run_child(pid_t parent, int counter) {
  if (getppid() != parent || kill(parent, probe_signal) < 0) {
    std::_Exit(child_kill_failed);
  }
  const unsigned long long increment = child_increment;
  std::_Exit(write(counter, &increment, sizeof increment) == sizeof increment ? child_passed
                                                                              : child_write_failed);
}

epoll_event watch_for(int descriptor) {
  return {.events = watched_events, .data = {.fd = descriptor}};
}

// A descriptor the probe made, and the flags fcntl must show on it.
struct made_descriptor {
  const char* name;
  const char* status_flags_label;
  const char* descriptor_flags_label;
  int descriptor;
  bool made_non_blocking;
};

}  // namespace

int main() {
  sigset_t probe_set;
  FAIL_STEP_IF(sigemptyset(&probe_set) < 0, "sigset setup");
  FAIL_STEP_IF(sigaddset(&probe_set, probe_signal) < 0, "sigset setup");
  // Blocked before the child exists: delivered, SIGUSR1 would end us.
  sigset_t saved_mask;
  FAIL_STEP_IF(sigprocmask(SIG_BLOCK, &probe_set, &saved_mask) < 0, "sigprocmask block");
  const int signals = signalfd(-1 /* a new descriptor */, &probe_set, signalfd_flags);
  FAIL_STEP_IF(signals < 0, "signalfd");
  const int timer = timerfd_create(timer_clock, timerfd_flags);
  FAIL_STEP_IF(timer < 0, "timerfd_create");
  const int counter = eventfd(0, counter_flags);
  FAIL_STEP_IF(counter < 0, "eventfd");
  const int disarmed = timerfd_create(timer_clock, timerfd_flags);
  FAIL_STEP_IF(disarmed < 0, "timerfd_create disarmed");
  const int set = epoll_create1(epoll_flags);
  FAIL_STEP_IF(set < 0, "epoll_create1");
  epoll_event watch = watch_for(signals);
  FAIL_STEP_IF(epoll_ctl(set, EPOLL_CTL_ADD, signals, &watch) < 0, "epoll_ctl signalfd");
  watch = watch_for(timer);
  FAIL_STEP_IF(epoll_ctl(set, EPOLL_CTL_ADD, timer, &watch) < 0, "epoll_ctl timerfd");
  watch = watch_for(counter);
  FAIL_STEP_IF(epoll_ctl(set, EPOLL_CTL_ADD, counter, &watch) < 0, "epoll_ctl eventfd");
  watch = watch_for(disarmed);
  FAIL_STEP_IF(epoll_ctl(set, EPOLL_CTL_ADD, disarmed, &watch) < 0, "epoll_ctl disarmed");
  epoll_event events[most_events] = {};
  int ready = epoll_wait(set, events, most_events, 0);
  FAIL_STEP_IF(ready < 0, "epoll_wait before");
  if (ready != 0) {
    std::printf("FAIL epoll: ready before=%d\n", ready);
    return 1;
  }

  FAIL_STEP_IF(timerfd_settime(disarmed, 0, &disarmed_arming, nullptr) < 0,
               "timerfd_settime disarmed arm");
  FAIL_STEP_IF(timerfd_settime(disarmed, 0, &disarming, nullptr) < 0, "timerfd_settime disarm");
  timespec now;
  FAIL_STEP_IF(clock_gettime(timer_clock, &now) < 0, "clock_gettime");
  const long long deadline = nanoseconds_of(now) + timer_delay_ns;
  const itimerspec arming = {.it_interval = {}, .it_value = timespec_of(deadline)};
  FAIL_STEP_IF(timerfd_settime(timer, TFD_TIMER_ABSTIME, &arming, nullptr) < 0, "timerfd_settime");
  // Asked at once, so that a timer that expired at its arming (its
  // absolute time read on another clock, where it has long passed) is told
  // from one reported late by a loaded machine: only a timer left with
  // nothing to run has its expiry checked against the clock.
  itimerspec left;
  FAIL_STEP_IF(timerfd_gettime(timer, &left) < 0, "timerfd_gettime");
  if (left.it_value.tv_sec == 0 && left.it_value.tv_nsec == 0) {
    FAIL_STEP_IF(clock_gettime(timer_clock, &now) < 0, "clock_gettime timerfd");
    if (nanoseconds_of(now) < deadline) {
      std::printf("FAIL epoll: timerfd early ms=%lld\n",
                  (deadline - nanoseconds_of(now)) / nanoseconds_per_millisecond);
      return 1;
    }
  }

  const pid_t parent = getpid();
  const pid_t child = fork();
  FAIL_STEP_IF(child < 0, "fork");
  if (child == 0) {
    run_child(parent, counter);
  }

  // Each descriptor read as it is reported, as an event loop dispatches
  // it; one reported again after its read stays readable when it must not.
  // Once all three were reported, a last wait that does not block finds
  // any of them still readable: reported again, whichever was read last.
  // Past the end of the wait one more look, that does not block, comes
  // before the verdict: a probe stopped or frozen through its whole wait
  // finds everything ready then.
  int signal_reports = 0;
  int timer_reports = 0;
  int counter_reports = 0;
  const long long collect_end = deadline + collect_slack_ns;
  bool last_look = false;
  while (true) {
    const bool all_reported = signal_reports != 0 && timer_reports != 0 && counter_reports != 0;
    int timeout_ms = 0;
    if (!all_reported) {
      if (last_look) {
        break;
      }
      FAIL_STEP_IF(clock_gettime(timer_clock, &now) < 0, "clock_gettime wait");
      const long long left_ns = collect_end - nanoseconds_of(now);
      if (left_ns <= 0) {
        last_look = true;
      } else {
        timeout_ms = static_cast<int>((left_ns + nanoseconds_per_millisecond - 1) /
                                      nanoseconds_per_millisecond);
      }
    }
    ready = epoll_wait(set, events, most_events, timeout_ms);
    // Linux ends a waiting epoll_wait with EINTR when the process is
    // stopped and continued, with no handler involved; the deadline still
    // bounds the wait made again, and the last look is made again. A look
    // that does not wait is never so ended, and one that fails so fails.
    if (ready < 0 && errno == EINTR && timeout_ms != 0) {
      last_look = false;
      continue;
    }
    FAIL_STEP_IF(ready < 0, all_reported ? "epoll_wait after" : "epoll_wait");
    if (all_reported && ready == 0) {
      break;
    }
    for (int index = 0; index < ready; ++index) {
      const int reported = events[index].data.fd;
      if ((events[index].events & watched_events) == 0) {
        std::printf("FAIL epoll: events=0x%08X\n", events[index].events);
        return 1;
      }
      if (reported == signals) {
        if (++signal_reports != 1) {
          std::printf("FAIL epoll: signalfd reported=%d\n", signal_reports);
          return 1;
        }
        signalfd_siginfo record;
        FAIL_STEP_IF(read(signals, &record, sizeof record) != sizeof record, "read signalfd");
        if (record.ssi_signo != probe_signal) {
          std::printf("FAIL epoll: ssi_signo=%u\n", record.ssi_signo);
          return 1;
        }
        if (record.ssi_code != expected_code) {
          std::printf("FAIL epoll: ssi_code=%d\n", record.ssi_code);
          return 1;
        }
      } else if (reported == counter) {
        if (++counter_reports != 1) {
          std::printf("FAIL epoll: eventfd reported=%d\n", counter_reports);
          return 1;
        }
        unsigned long long count = 0;
        FAIL_STEP_IF(read(counter, &count, sizeof count) != sizeof count, "read eventfd");
        if (count != child_increment) {
          std::printf("FAIL epoll: count=%llu\n", count);
          return 1;
        }
      } else if (reported == timer) {
        if (++timer_reports != 1) {
          std::printf("FAIL epoll: timerfd reported=%d\n", timer_reports);
          return 1;
        }
        FAIL_STEP_IF(clock_gettime(timer_clock, &now) < 0, "clock_gettime timerfd");
        // A timer that takes its absolute time as relative, or fires at
        // once, is reported before its deadline or never.
        if (nanoseconds_of(now) < deadline) {
          std::printf("FAIL epoll: timerfd early ms=%lld\n",
                      (deadline - nanoseconds_of(now)) / nanoseconds_per_millisecond);
          return 1;
        }
        unsigned long long expirations = 0;
        FAIL_STEP_IF(read(timer, &expirations, sizeof expirations) != sizeof expirations,
                     "read timerfd");
        if (expirations == 0) {
          std::printf("FAIL epoll: expirations=%llu\n", expirations);
          return 1;
        }
      } else if (reported == disarmed) {
        std::puts("FAIL epoll: disarmed reported=1");
        return 1;
      } else {
        std::printf("FAIL epoll: reported fd=%d\n", reported);
        return 1;
      }
    }
  }
  // Named in the order the child and the clock make them ready.
  if (signal_reports == 0) {
    std::printf("FAIL epoll: signalfd reported=%d\n", signal_reports);
    return 1;
  }
  if (counter_reports == 0) {
    std::printf("FAIL epoll: eventfd reported=%d\n", counter_reports);
    return 1;
  }
  if (timer_reports == 0) {
    std::printf("FAIL epoll: timerfd reported=%d\n", timer_reports);
    return 1;
  }

  // The waits above may have found every descriptor ready already, and a
  // system that wakes a sleeping wait only by its timeout passes them. The
  // timer armed again fires while the wait sleeps, and must end it within
  // 250 ms of the expiry, well before its timeout. A wait that only
  // its timeout ended, that woke late, or that a stop interrupted (EINTR),
  // is tried once more: a stop or freeze of the probe, or a burst of load,
  // through one wait is no such system.
  bool woken = false;
  long long waited_ms = 0;
  for (int attempt = 0; attempt < wake_attempts && !woken; ++attempt) {
    timespec started;
    FAIL_STEP_IF(clock_gettime(timer_clock, &started) < 0, "clock_gettime rearm");
    const itimerspec rearming = {.it_interval = {},
                                 .it_value = timespec_of(nanoseconds_of(started) + timer_delay_ns)};
    FAIL_STEP_IF(timerfd_settime(timer, TFD_TIMER_ABSTIME, &rearming, nullptr) < 0,
                 "timerfd_settime rearm");
    ready = epoll_wait(set, events, most_events, wake_timeout_ms);
    if (ready < 0 && errno == EINTR && attempt + 1 < wake_attempts) {
      continue;
    }
    FAIL_STEP_IF(ready < 0, "epoll_wait rearm");
    timespec ended;
    FAIL_STEP_IF(clock_gettime(timer_clock, &ended) < 0, "clock_gettime rearm");
    if (ready != 1 || events[0].data.fd != timer) {
      std::printf("FAIL epoll: rearmed timerfd reported=%d\n", ready);
      return 1;
    }
    unsigned long long expirations = 0;
    FAIL_STEP_IF(read(timer, &expirations, sizeof expirations) != sizeof expirations,
                 "read timerfd rearm");
    waited_ms = milliseconds_between(started, ended);
    woken = waited_ms < wake_limit_ms;
  }
  if (!woken && waited_ms >= wake_timeout_ms) {
    std::printf("FAIL epoll: epoll_wait woke at timeout ms=%lld\n", waited_ms);
    return 1;
  }
  if (!woken) {
    std::printf("FAIL epoll: epoll_wait woke late ms=%lld\n", waited_ms);
    return 1;
  }

  // An event loop leaves a readable descriptor unread for a later turn,
  // changes what a source waits for, and takes a source out while its
  // descriptor stays open and ready.
  const unsigned long long increment = child_increment;
  FAIL_STEP_IF(write(counter, &increment, sizeof increment) != sizeof increment, "write eventfd");
  for (int look = 0; look < level_looks; ++look) {
    ready = epoll_wait(set, events, most_events, 0);
    FAIL_STEP_IF(ready < 0, "epoll_wait level");
    if (ready != 1 || events[0].data.fd != counter) {
      std::printf("FAIL epoll: unread eventfd reported=%d\n", ready);
      return 1;
    }
  }
  epoll_event writable = {.events = modified_events, .data = {.fd = counter}};
  FAIL_STEP_IF(epoll_ctl(set, EPOLL_CTL_MOD, counter, &writable) < 0, "epoll_ctl modify");
  ready = epoll_wait(set, events, most_events, 0);
  FAIL_STEP_IF(ready < 0, "epoll_wait modified");
  // Readable still, but no longer watched for it.
  const unsigned modified_reported =
      ready == 1 && events[0].data.fd == counter ? events[0].events : 0;
  if ((modified_reported & (watched_events | modified_events)) != modified_events) {
    std::printf("FAIL epoll: modified eventfd events=0x%08X\n", modified_reported);
    return 1;
  }
  FAIL_STEP_IF(epoll_ctl(set, EPOLL_CTL_DEL, counter, nullptr) < 0, "epoll_ctl delete");
  ready = epoll_wait(set, events, most_events, 0);
  FAIL_STEP_IF(ready < 0, "epoll_wait deleted");
  if (ready != 0) {
    std::printf("FAIL epoll: deleted eventfd reported=%d\n", ready);
    return 1;
  }

  // The counter's write was the child's last step, and it was reported:
  // the wait cannot block for long.
  int wait_status = 0;
  FAIL_STEP_IF(waitpid(child, &wait_status, 0) < 0, "waitpid");
  if (!exited_cleanly(wait_status)) {
    std::printf("FAIL epoll: child status=%d\n", wait_status);
    return 1;
  }

  // A read of a drained descriptor that blocked would stop an event loop,
  // and one kept across exec leaks into every program the process runs.
  const made_descriptor made[] = {
      {"signalfd", "fcntl F_GETFL signalfd", "fcntl F_GETFD signalfd", signals, true},
      {"timerfd", "fcntl F_GETFL timerfd", "fcntl F_GETFD timerfd", timer, true},
      {"eventfd", "fcntl F_GETFL eventfd", "fcntl F_GETFD eventfd", counter, true},
      {"disarmed", "fcntl F_GETFL disarmed", "fcntl F_GETFD disarmed", disarmed, true},
      {"epoll", "", "fcntl F_GETFD epoll", set, false},
  };
  for (const made_descriptor& each : made) {
    if (each.made_non_blocking) {
      const int status_flags = fcntl(each.descriptor, F_GETFL);
      FAIL_STEP_IF(status_flags < 0, each.status_flags_label);
      if ((status_flags & O_NONBLOCK) == 0) {
        std::printf("FAIL epoll: %s not non-blocking flags=0x%08X\n", each.name,
                    static_cast<unsigned>(status_flags));
        return 1;
      }
    }
    const int descriptor_flags = fcntl(each.descriptor, F_GETFD);
    FAIL_STEP_IF(descriptor_flags < 0, each.descriptor_flags_label);
    if ((descriptor_flags & FD_CLOEXEC) == 0) {
      std::printf("FAIL epoll: %s not close-on-exec flags=0x%08X\n", each.name,
                  static_cast<unsigned>(descriptor_flags));
      return 1;
    }
  }
  FAIL_STEP_IF(close(set) < 0, "close epoll");
  FAIL_STEP_IF(close(disarmed) < 0, "close disarmed");
  FAIL_STEP_IF(close(counter) < 0, "close eventfd");
  FAIL_STEP_IF(close(timer) < 0, "close timerfd");
  FAIL_STEP_IF(close(signals) < 0, "close signalfd");
  // The signal is no longer pending, so the restore delivers nothing.
  FAIL_STEP_IF(sigprocmask(SIG_SETMASK, &saved_mask, nullptr) < 0, "sigprocmask restore");
  std::puts("PASS epoll");
  return 0;
}
