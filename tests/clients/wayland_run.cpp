// A compositor's main loop: wl_display_run, which waits without a timeout
// until a source ends it, with a signal source and the timers a compositor
// keeps (a tick re-armed at each call, one cancelled by arming 0, one
// pushed later before it is due, and one never armed) on the display's
// one loop. libwayland keeps its timers on one timer descriptor, re-armed
// at the earliest deadline as timers come and go.
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-server-core.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include "client_line.h"
#include "wayland_loop.h"

namespace {

constexpr const char* client = "wayland-run";
constexpr int tick_ms = 50;
constexpr int ticks_wanted = 4;
// How late a tick or the pushed timer may come, at most.
constexpr int most_late_ms = 500;
constexpr int cancelled_ms = 30;
// Armed first at pushed_first_ms, then, before that, at pushed_ms.
constexpr int pushed_first_ms = 40;
constexpr int pushed_ms = 300;
constexpr std::chrono::milliseconds signal_after{100};
// The loop ends once everything is in and the cancelled and idle timers
// have had their chance.
constexpr int end_ms = 450;
// A loop that waits for its sources is running or ready to run for a
// millisecond or two, and on a loaded machine for what each wake-up waits
// for a CPU; one whose timer descriptor fires before the timers are due
// spins until they are, ready all the time.
constexpr std::chrono::milliseconds most_runnable{225};

using steady = std::chrono::steady_clock;

struct loop_state {
  wl_display* display = nullptr;
  steady::time_point start;
  wl_event_source* tick = nullptr;
  int ticks = 0;
  // The longest a tick came after it was due.
  long latest_tick_ms = 0;
  steady::time_point tick_due;
  int signals = 0;
  int cancelled_calls = 0;
  int idle_calls = 0;
  int pushed_calls = 0;
  long pushed_after_ms = 0;
};

long elapsed_ms(steady::time_point since_point) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - since_point).count();
}

int on_tick(void* data) {
  auto* state = static_cast<loop_state*>(data);
  const long late = elapsed_ms(state->tick_due);
  state->latest_tick_ms = late > state->latest_tick_ms ? late : state->latest_tick_ms;
  if (++state->ticks < ticks_wanted) {
    state->tick_due = steady::now() + std::chrono::milliseconds(tick_ms);
    wl_event_source_timer_update(state->tick, tick_ms);
  }
  return 0;
}

int on_cancelled(void* data) {
  ++static_cast<loop_state*>(data)->cancelled_calls;
  return 0;
}

int on_idle_timer(void* data) {
  ++static_cast<loop_state*>(data)->idle_calls;
  return 0;
}

int on_pushed(void* data) {
  auto* state = static_cast<loop_state*>(data);
  if (state->pushed_calls++ == 0) {
    state->pushed_after_ms = elapsed_ms(state->start);
  }
  return 0;
}

int on_signal(int /*signal_number*/, void* data) {
  ++static_cast<loop_state*>(data)->signals;
  return 0;
}

int on_end(void* data) {
  wl_display_terminate(static_cast<loop_state*>(data)->display);
  return 0;
}

}  // namespace

int main() {
  start_watchdog(client);
  wl_log_set_handler_server(keep_first_log_message);
  loop_state state;
  state.display = wl_display_create();
  if (state.display == nullptr) {
    return report(client, false, with_errno("wl_display_create failed", errno));
  }
  wl_event_loop* loop = wl_display_get_event_loop(state.display);
  wl_event_source* signal = wl_event_loop_add_signal(loop, SIGUSR1, on_signal, &state);
  state.tick = wl_event_loop_add_timer(loop, on_tick, &state);
  wl_event_source* cancelled = wl_event_loop_add_timer(loop, on_cancelled, &state);
  wl_event_source* idle = wl_event_loop_add_timer(loop, on_idle_timer, &state);
  wl_event_source* pushed = wl_event_loop_add_timer(loop, on_pushed, &state);
  wl_event_source* end = wl_event_loop_add_timer(loop, on_end, &state);
  if (signal == nullptr || state.tick == nullptr || cancelled == nullptr || idle == nullptr ||
      pushed == nullptr || end == nullptr) {
    return report(client, false, with_errno("adding a source failed", errno));
  }
  state.start = steady::now();
  state.tick_due = state.start + std::chrono::milliseconds(tick_ms);
  if (wl_event_source_timer_update(state.tick, tick_ms) < 0 ||
      wl_event_source_timer_update(cancelled, cancelled_ms) < 0 ||
      wl_event_source_timer_update(pushed, pushed_first_ms) < 0 ||
      wl_event_source_timer_update(end, end_ms) < 0 ||
      wl_event_source_timer_update(cancelled, 0) < 0 ||
      wl_event_source_timer_update(pushed, pushed_ms) < 0) {
    return report(client, false, with_errno("wl_event_source_timer_update failed", errno));
  }
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    return report(client, false, with_errno("fork failed", errno));
  }
  if (child == 0) {
    std::this_thread::sleep_for(signal_after);
    _exit(kill(parent, SIGUSR1) == 0 ? 0 : 1);
  }
  // libwayland asserts that its own wake-up of the loop is written.
  report_crashes(client, "in wl_display_run");
  const auto runnable_before = runnable_time();
  wl_display_run(state.display);
  const auto runnable = runnable_time() - runnable_before;
  const long ran_ms = elapsed_ms(state.start);
  int child_status = 0;
  waitpid(child, &child_status, 0);
  wl_display_destroy(state.display);

  if (!first_wayland_log_message().empty()) {
    return report(client, false, "libwayland logged: " + first_wayland_log_message());
  }
  if (child_status != 0) {
    return report(client, false,
                  "the child that sent SIGUSR1 ended with status " + std::to_string(child_status));
  }
  const std::string ran = "wl_display_run ended after " + std::to_string(ran_ms) + " ms";
  if (ran_ms < end_ms) {
    return report(client, false, ran + ", before its " + std::to_string(end_ms) + " ms timer");
  }
  if (runnable > most_runnable) {
    return report(client, false,
                  ran + " and was running or ready to run for " + std::to_string(runnable.count()) +
                      " ms of it: it spins");
  }
  if (state.signals != 1) {
    return report(
        client, false,
        "the signal handler ran " + std::to_string(state.signals) + " times for one SIGUSR1");
  }
  if (state.ticks != ticks_wanted) {
    return report(client, false,
                  "a " + std::to_string(tick_ms) + " ms tick re-armed at each call ran " +
                      std::to_string(state.ticks) + " times, not " + std::to_string(ticks_wanted));
  }
  if (state.latest_tick_ms > most_late_ms) {
    return report(client, false,
                  "a " + std::to_string(tick_ms) + " ms tick came " +
                      std::to_string(state.latest_tick_ms) + " ms late");
  }
  if (ran_ms > end_ms + most_late_ms) {
    return report(client, false, ran + ", its " + std::to_string(end_ms) + " ms timer late");
  }
  if (state.cancelled_calls != 0) {
    return report(client, false, "a timer cancelled by arming 0 fired");
  }
  if (state.idle_calls != 0) {
    return report(client, false, "a timer never armed fired");
  }
  if (state.pushed_calls != 1) {
    return report(client, false,
                  "a timer pushed to " + std::to_string(pushed_ms) + " ms fired " +
                      std::to_string(state.pushed_calls) + " times");
  }
  if (state.pushed_after_ms < pushed_ms) {
    return report(client, false,
                  "a timer pushed to " + std::to_string(pushed_ms) + " ms fired after " +
                      std::to_string(state.pushed_after_ms) + " ms, at its first time");
  }
  return report(client, true,
                ran + " by its timer; the signal handled once, " + std::to_string(ticks_wanted) +
                    " ticks, the pushed timer at " + std::to_string(state.pushed_after_ms) +
                    " ms, the cancelled and idle timers never");
}
