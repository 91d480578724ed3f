// Waiting for descriptors: poll, ppoll and epoll. A never-ready rule hides
// the descriptors of its kind, and a reported-once rule those of its kind
// reported since the process last read or wrote them: poll and ppoll are
// made with them left out, so the kernel waits as if they were not ready;
// epoll_wait's results are filtered, and a wait that reported only hidden
// descriptors goes on waiting for its timeout. An epoll_ctl no-op rule
// returns 0 without the call. A revents rule rewrites what poll and ppoll
// report of the descriptors they found ready. A wake-at-timeout rule
// sleeps the wait's timeout through before the call, which is then made
// without waiting.
#include <poll.h>
#include <sys/epoll.h>
#include <time.h>

#include "fault_shim.h"

using namespace shim;

namespace {

constexpr long nanoseconds_per_millisecond = 1000000;

// How often an epoll wait that reported only hidden descriptors looks
// again: a hidden descriptor that stays ready would have the wait return at
// once each time.
constexpr timespec hidden_recheck{0, 10 * nanoseconds_per_millisecond};

unsigned kinds_polled(const pollfd* fds, nfds_t count) {
  unsigned kinds = 0;
  for (nfds_t index = 0; index < count; ++index) {
    kinds |= kinds_of(fds[index].fd);
  }
  return kinds;
}

// The most descriptors of one poll that the shim can hide; the rest of a
// longer list is polled as given.
constexpr nfds_t most_hidden = 1024;
constexpr nfds_t bits_per_word = 64;

// The kinds of the reported-once rules applied to the current call.
unsigned once_kinds() {
  unsigned kinds = 0;
  each_applied([&](const rule& applied) {
    if (applied.action == act_reported_once) {
      kinds |= kind_bit(applied.kind);
    }
  });
  return kinds;
}

// What the never-ready and reported-once rules of the current call, a
// wait of `family`, hide.
struct hiding {
  wait_family family;
  unsigned never_ready = hidden_kinds();
  unsigned once = once_kinds();

  bool any() const { return never_ready != 0 || once != 0; }

  bool hides_descriptor(int fd, unsigned kinds) const {
    return hides(never_ready, kinds) || (hides(once, kinds) && reported_since_use(fd, family));
  }

  // A descriptor the wait reported, which a reported-once rule then hides.
  void reported(int fd, unsigned kinds) const {
    if (hides(once, kinds)) {
      learn_reported(fd, family);
    }
  }
};

// Makes `wait` on `fds` with the hidden descriptors left out (a negative
// descriptor is one poll skips and reports nothing for), then puts them
// back.
template <typename Wait>
int poll_with_hidden(pollfd* fds, nfds_t count, const hiding& hidden, int& hidden_count,
                     Wait wait) {
  unsigned long long left_out[most_hidden / bits_per_word] = {};
  hidden_count = 0;
  for (nfds_t index = 0; index < count && index < most_hidden && hidden.any(); ++index) {
    if (fds[index].fd >= 0 && hidden.hides_descriptor(fds[index].fd, kinds_of(fds[index].fd))) {
      fds[index].fd = ~fds[index].fd;
      left_out[index / bits_per_word] |= 1ULL << (index % bits_per_word);
      ++hidden_count;
    }
  }
  const int result = wait();
  for (nfds_t index = 0; index < count && index < most_hidden && hidden_count > 0; ++index) {
    if ((left_out[index / bits_per_word] & (1ULL << (index % bits_per_word))) != 0) {
      fds[index].fd = ~fds[index].fd;
    }
  }
  for (nfds_t index = 0; index < count && result > 0 && hidden.once != 0; ++index) {
    if (fds[index].fd >= 0 && fds[index].revents != 0) {
      hidden.reported(fds[index].fd, kinds_of(fds[index].fd));
    }
  }
  return result;
}

timespec monotonic_now() {
  // The clock the probe's own readings go through would count and record
  // the shim's.
  static constinit next_function<int (*)(clockid_t, timespec*)> real_clock_gettime{"clock_gettime"};
  timespec now{};
  real_clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

long long milliseconds_now() {
  const timespec now = monotonic_now();
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / nanoseconds_per_millisecond;
}

// Sleeps through a wait's timeout in milliseconds, for ever where it is
// negative; false, with errno EINTR, where a handled signal ends the sleep
// first, as it would end the wait.
bool slept_through(long long timeout_ms) {
  timespec until = monotonic_now();
  constexpr long long forever_ms = 1000LL * 1000 * 1000 * 1000;
  const long long total_ns =
      until.tv_nsec + (timeout_ms < 0 ? forever_ms : timeout_ms) * nanoseconds_per_millisecond;
  until.tv_sec += static_cast<time_t>(total_ns / (1000 * nanoseconds_per_millisecond));
  until.tv_nsec = static_cast<long>(total_ns % (1000 * nanoseconds_per_millisecond));
  while (true) {
    const int slept = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    if (slept == 0) {
      return true;
    }
    if (slept == EINTR) {
      errno = EINTR;
      return false;
    }
  }
}

long long nanoseconds_now() {
  const timespec now = monotonic_now();
  return static_cast<long long>(now.tv_sec) * 1000 * nanoseconds_per_millisecond + now.tv_nsec;
}

// Where a wake-late rule applies to a wait that found something ready,
// sleeps its lateness, but not past the end of the wait's timeout in
// milliseconds (none: negative) from `started_ns`.
void wake_late(const rule* fault, int ready, long long timeout_ms, long long started_ns) {
  if (fault == nullptr || fault->action != act_wake_late || ready <= 0 || timeout_ms == 0) {
    return;
  }
  long long until_ns = nanoseconds_now() + fault->argument * nanoseconds_per_millisecond;
  const long long timeout_end_ns = started_ns + timeout_ms * nanoseconds_per_millisecond;
  if (timeout_ms > 0 && timeout_end_ns < until_ns) {
    until_ns = timeout_end_ns;
  }
  const timespec until{static_cast<time_t>(until_ns / (1000 * nanoseconds_per_millisecond)),
                       static_cast<long>(until_ns % (1000 * nanoseconds_per_millisecond))};
  const int saved_errno = errno;
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
  errno = saved_errno;
}

bool wakes_at_timeout(const rule* fault) {
  return fault != nullptr && fault->action == act_wake_at_timeout;
}

// Whether a wait is made without waiting: its rule expires it, or has
// slept its timeout through.
bool waits_no_more(const rule* fault) {
  return fault != nullptr && (fault->action == act_expire || wakes_at_timeout(fault));
}

long long milliseconds_of(const timespec* timeout) {
  return timeout == nullptr ? -1
                            : static_cast<long long>(timeout->tv_sec) * 1000 +
                                  timeout->tv_nsec / nanoseconds_per_millisecond;
}

// Gives every descriptor of `fds` that a wait found ready the events of an
// applied revents rule, if any.
void forge_revents(pollfd* fds, nfds_t count) {
  each_applied([&](const rule& applied) {
    if (applied.action != act_revents) {
      return;
    }
    for (nfds_t index = 0; index < count; ++index) {
      if (fds[index].revents != 0) {
        fds[index].revents = static_cast<short>(applied.argument);
      }
    }
  });
}

// Drops the events of hidden descriptors from `count` events; how many are
// left.
int drop_hidden(int epoll_fd, epoll_event* events, int count, const hiding& hidden, int& dropped) {
  int kept = 0;
  for (int index = 0; index < count; ++index) {
    const unsigned kinds = kinds_of_event(epoll_fd, events[index].data.u64);
    const int fd = descriptor_of_event(epoll_fd, events[index].data.u64);
    if (hidden.hides_descriptor(fd, kinds)) {
      ++dropped;
    } else {
      hidden.reported(fd, kinds);
      events[kept++] = events[index];
    }
  }
  return kept;
}

}  // namespace

extern "C" {

int poll(pollfd* fds, nfds_t count, int timeout) {
  static constinit next_function<int (*)(pollfd*, nfds_t, int)> real_poll{"poll"};
  const rule* fault =
      take_fault(fn_poll, {.kinds = kinds_polled(fds, count), .timed = timeout > 0});
  const int given_timeout = waits_no_more(fault) ? 0 : timeout;
  int hidden_count = 0;
  const long long started_ns = nanoseconds_now();
  const int result = with_fault<int>(fault, [&] {
    if (wakes_at_timeout(fault) && !slept_through(timeout)) {
      return -1;
    }
    return poll_with_hidden(fds, count, hiding{waits_by_poll}, hidden_count,
                            [&] { return real_poll(fds, count, given_timeout); });
  });
  wake_late(fault, result, timeout, started_ns);
  forge_revents(fds, count);
  record(fn_poll, " nfds=%lu timeout=%d hidden=%d result=%d", static_cast<unsigned long>(count),
         timeout, hidden_count, result);
  return result;
}

// The fortified poll that _FORTIFY_SOURCE builds call instead of poll.
int __poll_chk(pollfd* fds, nfds_t count, int timeout, size_t /*buffer_size*/) {
  return poll(fds, count, timeout);
}

int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
  static constinit next_function<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>
      real_ppoll{"ppoll"};
  const bool timed = timeout != nullptr && (timeout->tv_sec != 0 || timeout->tv_nsec != 0);
  const rule* fault = take_fault(fn_ppoll, {.kinds = kinds_polled(fds, count), .timed = timed});
  const timespec at_once{0, 0};
  const timespec* given_timeout = waits_no_more(fault) ? &at_once : timeout;
  int hidden_count = 0;
  const long long started_ns = nanoseconds_now();
  const int result = with_fault<int>(fault, [&] {
    if (wakes_at_timeout(fault) && !slept_through(milliseconds_of(timeout))) {
      return -1;
    }
    return poll_with_hidden(fds, count, hiding{waits_by_poll}, hidden_count,
                            [&] { return real_ppoll(fds, count, given_timeout, mask); });
  });
  wake_late(fault, result, milliseconds_of(timeout), started_ns);
  forge_revents(fds, count);
  record(fn_ppoll, " nfds=%lu timeout=%lld.%09ld hidden=%d result=%d",
         static_cast<unsigned long>(count),
         timeout == nullptr ? -1LL : static_cast<long long>(timeout->tv_sec),
         timeout == nullptr ? 0L : timeout->tv_nsec, hidden_count, result);
  return result;
}

int __ppoll_chk(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask,
                size_t /*buffer_size*/) {
  return ppoll(fds, count, timeout, mask);
}

int epoll_create1(int flags) noexcept {
  static constinit next_function<int (*)(int)> real_epoll_create1{"epoll_create1"};
  const rule* fault = take_fault(fn_epoll_create1, {.flags = flags});
  const int result =
      with_fault<int>(fault, [&] { return real_epoll_create1(flags_applied(fault, flags)); });
  record(fn_epoll_create1, " flags=0x%x result=%d", flags, result);
  return result;
}

int epoll_ctl(int epoll_fd, int operation, int fd, epoll_event* event) noexcept {
  static constinit next_function<int (*)(int, int, int, epoll_event*)> real_epoll_ctl{"epoll_ctl"};
  const rule* fault = take_fault(fn_epoll_ctl, {.kinds = kinds_of(fd), .operation = operation});
  const bool unchanged = fault != nullptr && fault->action == act_no_op;
  const int result = unchanged ? 0 : with_fault<int>(fault, [&] {
    return real_epoll_ctl(epoll_fd, operation, fd, event);
  });
  const bool changed = !unchanged && result == 0;
  if (changed && operation == EPOLL_CTL_DEL) {
    forget_watch(epoll_fd, fd);
  } else if (changed && event != nullptr) {
    // A watch added or changed looks at the descriptor afresh.
    forget_reported(fd);
    learn_watch(epoll_fd, fd, event->data.u64);
  }
  record(fn_epoll_ctl, " epfd=%d op=%d fd=%d events=0x%x result=%d", epoll_fd, operation, fd,
         event == nullptr ? 0U : event->events, result);
  return result;
}

int epoll_wait(int epoll_fd, epoll_event* events, int most, int timeout) {
  static constinit next_function<int (*)(int, epoll_event*, int, int)> real_epoll_wait{
      "epoll_wait"};
  const rule* fault =
      take_fault(fn_epoll_wait, {.kinds = kinds_watched(epoll_fd), .timed = timeout > 0});
  const int given_timeout = waits_no_more(fault) ? 0 : timeout;
  const hiding hidden{waits_by_epoll};
  int dropped = 0;
  const long long started_ns = nanoseconds_now();
  const int result = with_fault<int>(fault, [&] {
    if (wakes_at_timeout(fault) && !slept_through(timeout)) {
      return -1;
    }
    const long long deadline = milliseconds_now() + given_timeout;
    int left = real_epoll_wait(epoll_fd, events, most, given_timeout);
    if (left <= 0 || !hidden.any()) {
      return left;
    }
    left = drop_hidden(epoll_fd, events, left, hidden, dropped);
    while (left == 0 && (given_timeout < 0 || milliseconds_now() < deadline)) {
      clock_nanosleep(CLOCK_MONOTONIC, 0, &hidden_recheck, nullptr);
      left = real_epoll_wait(epoll_fd, events, most, 0);
      left = left < 0 ? left : drop_hidden(epoll_fd, events, left, hidden, dropped);
    }
    return left;
  });
  wake_late(fault, result, timeout, started_ns);
  record(fn_epoll_wait, " epfd=%d max=%d timeout=%d hidden=%d result=%d", epoll_fd, most, timeout,
         dropped, result);
  return result;
}

}  // extern "C"
