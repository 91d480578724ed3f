// A compositor's signal source: libwayland-server turns SIGUSR1, sent by
// another process, into a call of the handler from its event loop.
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

constexpr const char* client = "wayland-signal";
constexpr std::chrono::milliseconds delivery_limit{1000};
// Long enough after the first call for a second one to show.
constexpr std::chrono::milliseconds repeat_watch{100};

struct handler_calls {
  int count = 0;
  int signal_number = 0;
};

// The loop calls this from its dispatch and not in signal context, so plain fields need no
// atomics.
int on_signal(int signal_number, void* data) {
  auto* calls = static_cast<handler_calls*>(data);
  ++calls->count;
  calls->signal_number = signal_number;
  return 0;
}

// The child's wait status, or -1 if it did not end within a second (it is
// killed then).
int reap(pid_t child) {
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  // With WNOHANG, waitpid gives 0 as long as the child runs, so the loop looks again every 5 ms.
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (since(start) > delivery_limit) {
      kill(child, SIGKILL);
      // This wait blocks, to collect the killed child and leave no zombie. The -1 then fails the
      // check for status 0 in main.
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

}  // namespace

int main() {
  start_watchdog(client);
  wl_log_set_handler_server(keep_first_log_message);
  wl_event_loop* loop = wl_event_loop_create();
  if (loop == nullptr) {
    return report(client, false, with_errno("wl_event_loop_create failed", errno));
  }
  handler_calls calls;
  // The source must exist before the fork. Adding it blocks SIGUSR1 in this process, so a signal
  // sent before the first dispatch stays pending for the loop; unblocked, its default action would
  // end the program.
  wl_event_source* source = wl_event_loop_add_signal(loop, SIGUSR1, on_signal, &calls);
  if (source == nullptr) {
    return report(client, false, with_errno("wl_event_loop_add_signal failed", errno));
  }
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    return report(client, false, with_errno("fork failed", errno));
  }
  if (child == 0) {
    // The child leaves with _exit, so exit handlers and stdio buffers copied from the parent don't
    // run twice. A failed kill gives exit code 1, which the parent sees as the raw wait status
    // 256.
    _exit(kill(parent, SIGUSR1) == 0 ? 0 : 1);
  }
  int error = dispatch_until(loop, delivery_limit, [&] { return calls.count > 0; });
  if (error == 0 && calls.count > 0) {
    // The condition never holds, so this dispatches for the whole 100 ms and a second call would
    // raise the count to 2.
    error = dispatch_until(loop, repeat_watch, [] { return false; });
  }
  // The child is reaped before the results are judged, so none of the reports below leaves it
  // behind.
  const int child_status = reap(child);
  wl_event_source_remove(source);
  wl_event_loop_destroy(loop);

  if (error != 0) {
    return report(client, false, with_errno("wl_event_loop_dispatch failed", error));
  }
  if (!first_wayland_log_message().empty()) {
    return report(client, false, "libwayland logged: " + first_wayland_log_message());
  }
  if (child_status != 0) {
    return report(client, false,
                  "the child that sent SIGUSR1 ended with status " + std::to_string(child_status));
  }
  if (calls.count == 0) {
    return report(client, false,
                  "handler never ran within " + std::to_string(delivery_limit.count()) + " ms");
  }
  if (calls.count > 1) {
    return report(client, false,
                  "handler ran " + std::to_string(calls.count) + " times for one SIGUSR1");
  }
  if (calls.signal_number != SIGUSR1) {
    return report(client, false,
                  "handler got signal " + std::to_string(calls.signal_number) + ", not SIGUSR1");
  }
  return report(client, true, "handler ran once with SIGUSR1 sent by a child");
}
