// A GLib child watch, as an application learns that a program it started
// has ended, and with which status.
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "client_line.h"

namespace {

constexpr const char* client = "glib-child-watch";
constexpr int exit_code = 42;
// Where the harness says the system is slow, that many times as long.
constexpr guint report_limit_ms = 1000;
constexpr std::chrono::milliseconds own_margin{200};

struct child_report {
  bool came = false;
  int status = 0;
};

void on_child_ended(GPid /*pid*/, gint status, gpointer data) {
  auto* ended = static_cast<child_report*>(data);
  ended->came = true;
  ended->status = status;
}

gboolean set_flag(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  start_watchdog(client);
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  const pid_t child = fork();
  if (child < 0) {
    return report(client, false, with_errno("fork failed", errno));
  }
  if (child == 0) {
    _exit(exit_code);
  }
  child_report ended;
  GSource* watch = g_child_watch_source_new(child);
  g_source_set_callback(watch, G_SOURCE_FUNC(on_child_ended), &ended, nullptr);
  g_source_attach(watch, context);
  bool gave_up = false;
  const auto report_limit = report_limit_ms * static_cast<guint>(time_scale());
  const auto own_limit = std::chrono::milliseconds(report_limit) + own_margin;
  GSource* limit = g_timeout_source_new(report_limit);
  g_source_set_callback(limit, set_flag, &gave_up, nullptr);
  g_source_attach(limit, context);
  // GLib's own timeout ends the wait; the clock here ends it where that
  // timeout goes wrong too.
  const auto start = std::chrono::steady_clock::now();
  while (!ended.came && !gave_up && since(start) < own_limit) {
    g_main_context_iteration(context, TRUE);
  }
  for (GSource* source : {watch, limit}) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  if (!ended.came) {
    // Not reaped by GLib: do it here, so that nothing outlives the client.
    if (waitpid(child, nullptr, WNOHANG) == 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    return report(
        client, false,
        "the watch never reported the child's end within " + std::to_string(report_limit) + " ms");
  }
  if (!WIFEXITED(ended.status) || WEXITSTATUS(ended.status) != exit_code) {
    return report(client, false,
                  "the watch reported wait status " + std::to_string(ended.status) +
                      ", not exit code " + std::to_string(exit_code));
  }
  return report(client, true, "the watch reported exit code " + std::to_string(exit_code));
}
