// A compositor's descriptor source: libwayland-server watches a descriptor
// in its epoll set and calls the source's function with what is ready.
// Compositors leave input unread for a later turn, switch a source between
// reading and writing as their output backs up, and remove a source whose
// descriptor stays open elsewhere.
#include <sys/socket.h>
#include <unistd.h>
#include <wayland-server-core.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "client_line.h"
#include "wayland_loop.h"

namespace {

constexpr const char* client = "wayland-fd";
constexpr std::chrono::milliseconds raise_after{50};
constexpr std::chrono::milliseconds call_limit{1000};
// Long enough for a source that should be called at once to be called.
constexpr std::chrono::milliseconds turn_watch{200};
// An idle loop's wait of turn_watch ends once, by its timeout; a signal
// from outside may end one more.
constexpr int most_idle_turns = 3;

struct source_calls {
  // The compositor's end of a client's connection, and the client's.
  int watched = -1;
  int peer = -1;
  std::vector<uint32_t> masks;
  // The call at which the function reads what came, as a compositor reads
  // what it left for a later turn.
  size_t drain_at = 0;
};

int on_ready(int /*fd*/, uint32_t mask, void* data) {
  auto* calls = static_cast<source_calls*>(data);
  calls->masks.push_back(mask);
  if (calls->masks.size() == calls->drain_at) {
    char byte = 0;
    while (read(calls->watched, &byte, 1) == 1) {
    }
  }
  return 0;
}

std::string mask_text(uint32_t mask) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", mask);
  return text;
}

}  // namespace

int main() {
  start_watchdog(client);
  wl_log_set_handler_server(keep_first_log_message);
  wl_event_loop* loop = wl_event_loop_create();
  if (loop == nullptr) {
    return report(client, false, with_errno("wl_event_loop_create failed", errno));
  }
  source_calls calls;
  int ends[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) < 0) {
    return report(client, false, with_errno("socketpair failed", errno));
  }
  calls.watched = ends[0];
  calls.peer = ends[1];
  wl_event_source* source =
      wl_event_loop_add_fd(loop, calls.watched, WL_EVENT_READABLE, on_ready, &calls);
  if (source == nullptr) {
    return report(client, false, with_errno("wl_event_loop_add_fd failed", errno));
  }

  // Raised while the loop waits; left unread at the first call, so the
  // loop must call again; read at the second.
  calls.drain_at = 2;
  const auto start = std::chrono::steady_clock::now();
  std::thread raiser([&calls] {
    std::this_thread::sleep_for(raise_after);
    const char byte = 'r';
    static_cast<void>(write(calls.peer, &byte, 1));
  });
  int error = dispatch_until(loop, call_limit, [&] { return !calls.masks.empty(); });
  const auto first_after = since(start);
  raiser.join();
  if (error == 0 && !calls.masks.empty()) {
    error = dispatch_until(loop, turn_watch, [&] { return calls.masks.size() >= 2; });
  }
  const size_t after_level = calls.masks.size();

  // Readable again, but watched for writing alone.
  const char more = 'w';
  if (write(calls.peer, &more, 1) != 1) {
    return report(client, false, with_errno("write failed", errno));
  }
  calls.drain_at = 0;
  if (error == 0 && wl_event_source_fd_update(source, WL_EVENT_WRITABLE) < 0) {
    error = errno;
  }
  if (error == 0) {
    error = dispatch_until(loop, turn_watch, [&] { return calls.masks.size() > after_level; });
  }
  const size_t after_update = calls.masks.size();

  // Removed while the descriptor stays open, readable and writable: the
  // loop must never call the source again, nor return from its wait with
  // nothing to do. The loop looks at what its set still reports after
  // the source is gone, so a set that kept it shows as a crash or a spin.
  report_crashes(client, "in the loop's turn after wl_event_source_remove");
  wl_event_source_remove(source);
  int idle_turns = 0;
  const auto removed = std::chrono::steady_clock::now();
  while (error == 0 && since(removed) < turn_watch) {
    const auto left = turn_watch - since(removed);
    if (wl_event_loop_dispatch(loop, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
      error = errno;
    }
    ++idle_turns;
  }
  wl_event_loop_destroy(loop);
  close(calls.watched);
  close(calls.peer);

  if (error != 0) {
    return report(client, false, with_errno("wl_event_loop_dispatch failed", error));
  }
  if (!first_wayland_log_message().empty()) {
    return report(client, false, "libwayland logged: " + first_wayland_log_message());
  }
  const std::string raised =
      "socket written " + std::to_string(raise_after.count()) + " ms into the wait";
  if (calls.masks.empty()) {
    return report(client, false,
                  raised + " never reported within " + std::to_string(call_limit.count()) + " ms");
  }
  if (first_after >= call_limit) {
    return report(client, false,
                  raised + " reported only after " + std::to_string(first_after.count()) + " ms");
  }
  if (calls.masks[0] != WL_EVENT_READABLE) {
    return report(client, false, raised + " reported with mask " + mask_text(calls.masks[0]));
  }
  if (after_level < 2) {
    return report(client, false, "a readable socket left unread was not reported again");
  }
  if (after_update == after_level) {
    return report(client, false,
                  "a source updated to writable was never called, though its socket is writable");
  }
  if (calls.masks[after_level] != WL_EVENT_WRITABLE) {
    return report(
        client, false,
        "a source updated to writable was called with mask " + mask_text(calls.masks[after_level]));
  }
  if (calls.masks.size() > after_update) {
    return report(client, false,
                  "a removed source was called " +
                      std::to_string(calls.masks.size() - after_update) + " more times");
  }
  if (idle_turns > most_idle_turns) {
    return report(client, false,
                  "the loop turned " + std::to_string(idle_turns) + " times in " +
                      std::to_string(turn_watch.count()) +
                      " ms with nothing to do after wl_event_source_remove: it spins");
  }
  return report(client, true,
                raised + " reported after " + std::to_string(first_after.count()) +
                    " ms, again while unread, as writable alone once updated, never once removed");
}
