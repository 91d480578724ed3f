// A GLib main context woken from another thread, as a worker hands a result
// to the thread that owns the loop; then the same context left idle, where
// it must sleep in its wait and not spin.
#include <glib.h>

#include <atomic>
#include <string>
#include <thread>

#include "client_line.h"

namespace {

constexpr const char* client = "glib-wakeup";
constexpr std::chrono::milliseconds before_wakeup{50};
constexpr guint wakeup_limit_ms = 1000;
constexpr guint idle_ms = 300;
constexpr std::chrono::milliseconds own_limit{wakeup_limit_ms + 200};
// A sound wake-up takes a few milliseconds; one that comes only with the
// limit's timeout, which ends the same wait, is a lost wake-up.
constexpr std::chrono::milliseconds most_wakeup_latency{500};
// A context that waits as it should wakes for the timeout alone, and a few
// times more at most; one that spins goes round thousands of times.
constexpr int most_idle_iterations = 10;
constexpr std::chrono::milliseconds most_idle_cpu{100};

struct handed_over {
  bool ran = false;
  GThread* ran_in = nullptr;
  std::chrono::milliseconds after{};
  std::chrono::steady_clock::time_point sent;
};

// Set when the loop first waits: a call made before then is found by the
// loop's own check, woken or not, and says nothing of the wake-up.
std::atomic<bool> waiting = false;
GPollFunc glib_poll = nullptr;

gint poll_noting_waits(GPollFD* descriptors, guint count, gint timeout) {
  if (timeout != 0) {
    waiting = true;
  }
  return glib_poll(descriptors, count, timeout);
}

gboolean on_handed_over(gpointer data) {
  auto* call = static_cast<handed_over*>(data);
  call->ran = true;
  call->ran_in = g_thread_self();
  call->after = since(call->sent);
  return G_SOURCE_REMOVE;
}

gboolean set_flag(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// A timeout on `context` that sets `flag` when it fires.
GSource* add_timeout(GMainContext* context, guint milliseconds, bool* flag) {
  GSource* source = g_timeout_source_new(milliseconds);
  g_source_set_callback(source, set_flag, flag, nullptr);
  g_source_attach(source, context);
  return source;
}

void remove_source(GSource* source) {
  g_source_destroy(source);
  g_source_unref(source);
}

}  // namespace

int main() {
  start_watchdog(client);
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  glib_poll = g_main_context_get_poll_func(context);
  g_main_context_set_poll_func(context, poll_noting_waits);

  handed_over call;
  bool gave_up = false;
  GSource* limit = add_timeout(context, wakeup_limit_ms, &gave_up);
  std::thread worker([&] {
    // Bounded by the limit: a loop that never waits has its call made then.
    wait_until_set(waiting, std::chrono::milliseconds(wakeup_limit_ms));
    std::this_thread::sleep_for(before_wakeup);
    call.sent = std::chrono::steady_clock::now();
    g_main_context_invoke(context, on_handed_over, &call);
  });
  // GLib's own timeout ends the wait; the clock here ends it where that
  // timeout goes wrong too.
  const auto start = std::chrono::steady_clock::now();
  while (!call.ran && !gave_up && since(start) < own_limit) {
    g_main_context_iteration(context, TRUE);
  }
  worker.join();
  remove_source(limit);
  if (!call.ran) {
    return report(
        client, false,
        "the other thread's call never ran within " + std::to_string(wakeup_limit_ms) + " ms");
  }
  if (call.after > most_wakeup_latency) {
    return report(client, false,
                  "the other thread's call ran only " + std::to_string(call.after.count()) +
                      " ms after it was made: the wait was not woken");
  }
  if (call.ran_in != g_thread_self()) {
    return report(client, false, "the other thread's call ran outside the context's thread");
  }

  bool idle_over = false;
  GSource* idle = add_timeout(context, idle_ms, &idle_over);
  gave_up = false;
  limit = add_timeout(context, wakeup_limit_ms, &gave_up);
  int iterations = 0;
  const auto cpu_before = process_cpu_time();
  const auto idle_start = std::chrono::steady_clock::now();
  while (!idle_over && !gave_up && since(idle_start) < own_limit) {
    g_main_context_iteration(context, TRUE);
    ++iterations;
  }
  const auto cpu = process_cpu_time() - cpu_before;
  remove_source(idle);
  remove_source(limit);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  const std::string woke = "woke " + std::to_string(call.after.count()) + " ms after the call";
  if (!idle_over) {
    return report(client, false,
                  woke + ", then its " + std::to_string(idle_ms) + " ms timeout never fired");
  }
  const std::string idled = woke + ", then idle " + std::to_string(idle_ms) + " ms in " +
                            std::to_string(iterations) + " iterations and " +
                            std::to_string(cpu.count()) + " ms of CPU";
  if (iterations > most_idle_iterations || cpu > most_idle_cpu) {
    return report(client, false, idled + ": it spins");
  }
  return report(client, true, idled);
}
