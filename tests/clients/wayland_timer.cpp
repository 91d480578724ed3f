// A compositor's timer source: libwayland-server arms one timer descriptor
// at an absolute deadline and calls the source's function from its loop.
#include <wayland-server-core.h>

#include <cerrno>
#include <string>

#include "client_line.h"
#include "wayland_loop.h"

namespace {

constexpr const char* client = "wayland-timer";
constexpr std::chrono::milliseconds delay{100};
constexpr std::chrono::milliseconds fire_limit{1000};
// After the one expiry, long enough for a wrongly repeating timer to fire
// again.
constexpr std::chrono::milliseconds repeat_watch{200};

// Shared between main, which sets the arming time, and the callback, which counts the calls and
// times the first.
struct timer_calls {
  std::chrono::steady_clock::time_point armed;
  int count = 0;
  std::chrono::milliseconds first_after{};
};

int on_timer(void* data) {
  auto* calls = static_cast<timer_calls*>(data);
  // Only the first call finds a count of 0 and records its delay; a repeat raises the count and
  // leaves that time alone.
  if (calls->count++ == 0) {
    calls->first_after = since(calls->armed);
  }
  return 0;
}

}  // namespace

int main() {
  start_watchdog(client);
  wl_log_set_handler_server(keep_first_log_message);
  wl_event_loop* loop = wl_event_loop_create();
  if (loop == nullptr) {
    return report(client, false, with_errno("wl_event_loop_create failed", errno));
  }
  timer_calls calls;
  wl_event_source* timer = wl_event_loop_add_timer(loop, on_timer, &calls);
  if (timer == nullptr) {
    return report(client, false, with_errno("wl_event_loop_add_timer failed", errno));
  }
  calls.armed = std::chrono::steady_clock::now();
  if (wl_event_source_timer_update(timer, static_cast<int>(delay.count())) < 0) {
    return report(client, false, with_errno("wl_event_source_timer_update failed", errno));
  }
  int error = dispatch_until(loop, fire_limit, [&] { return calls.count > 0; });
  if (error == 0 && calls.count > 0) {
    error = dispatch_until(loop, repeat_watch, [] { return false; });
  }
  wl_event_source_remove(timer);
  wl_event_loop_destroy(loop);

  if (error != 0) {
    return report(client, false, with_errno("wl_event_loop_dispatch failed", error));
  }
  if (!first_wayland_log_message().empty()) {
    return report(client, false, "libwayland logged: " + first_wayland_log_message());
  }
  const std::string armed = std::to_string(delay.count()) + " ms timer";
  if (calls.count == 0) {
    return report(client, false,
                  armed + " never fired within " + std::to_string(fire_limit.count()) + " ms");
  }
  const std::string fired = " fired after " + std::to_string(calls.first_after.count()) + " ms";
  if (calls.first_after < delay) {
    return report(client, false, armed + fired + ", early");
  }
  // The last dispatch ends only just past the limit: a timer that only the
  // end of that wait let through was not on time.
  if (calls.first_after >= fire_limit) {
    return report(client, false,
                  armed + fired + ", not within " + std::to_string(fire_limit.count()) + " ms");
  }
  if (calls.count > 1) {
    return report(client, false,
                  armed + fired + ", then " + std::to_string(calls.count - 1) +
                      " more times within " + std::to_string(repeat_watch.count()) + " ms");
  }
  return report(client, true, armed + fired + ", once");
}
