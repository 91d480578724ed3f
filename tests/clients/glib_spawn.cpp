// Programs started with g_spawn_async and left for GLib to reap, as an
// application runs helpers and watches them: one that exits with a code
// and one that the application ends with a signal. Each child watch must
// report its own child's end, and g_spawn_check_wait_status must read the
// status as that exit code, or as killed by that signal. The children are
// this program again, told what to do.
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "client_line.h"

namespace {

constexpr const char* client = "glib-spawn";
constexpr int exit_code = 42;
constexpr int end_signal = SIGTERM;
constexpr const char* exit_option = "--exit-with-code";
// The child to be ended waits no longer than this for its signal.
constexpr const char* hold_option = "--hold";
constexpr unsigned hold_limit_s = 5;
constexpr guint report_limit_ms = 1000;
constexpr std::chrono::milliseconds own_limit{report_limit_ms + 200};

struct child_report {
  GPid pid = 0;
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

// Starts this program with `option`; the error's message if it could not.
std::string spawn(char* self, const char* option, child_report& report) {
  char* argv[] = {self, const_cast<char*>(option), nullptr};
  GError* error = nullptr;
  if (g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                    &report.pid, &error) == FALSE) {
    std::string message = error->message;
    g_error_free(error);
    return message;
  }
  g_child_watch_add(report.pid, on_child_ended, &report);
  return "";
}

// What GLib reads in a child's wait status: the exit code, or the signal
// that ended it, as its error says.
std::string status_read(int status) {
  GError* error = nullptr;
  if (g_spawn_check_wait_status(status, &error) != FALSE) {
    return "exit code 0";
  }
  std::string read = error->domain == G_SPAWN_EXIT_ERROR
                         ? "exit code " + std::to_string(error->code)
                         : std::string("\"") + error->message + "\"";
  g_error_free(error);
  return read;
}

// A child no watch reported: ended and reaped here, so that nothing
// outlives the client.
void end_unreported(const child_report& report) {
  if (report.pid > 0 && !report.came) {
    kill(report.pid, SIGKILL);
    waitpid(report.pid, nullptr, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], exit_option) == 0) {
    return exit_code;
  }
  if (argc == 2 && std::strcmp(argv[1], hold_option) == 0) {
    sleep(hold_limit_s);
    return 0;
  }
  start_watchdog(client);
  child_report exited;
  child_report ended;
  for (auto [option, child] : {std::pair{exit_option, &exited}, std::pair{hold_option, &ended}}) {
    if (const auto error = spawn(argv[0], option, *child); !error.empty()) {
      end_unreported(exited);
      return report(client, false, "g_spawn_async failed: " + error);
    }
  }
  if (kill(ended.pid, end_signal) < 0) {
    const int error = errno;
    end_unreported(exited);
    end_unreported(ended);
    return report(client, false, with_errno("kill failed", error));
  }
  bool gave_up = false;
  g_timeout_add(report_limit_ms, set_flag, &gave_up);
  // GLib's own timeout ends the wait; the clock here ends it where that
  // timeout goes wrong too.
  const auto start = std::chrono::steady_clock::now();
  while ((!exited.came || !ended.came) && !gave_up && since(start) < own_limit) {
    g_main_context_iteration(nullptr, TRUE);
  }
  end_unreported(exited);
  end_unreported(ended);

  const std::string limit = " within " + std::to_string(report_limit_ms) + " ms";
  if (!exited.came) {
    return report(client, false, "the watch never reported the exiting child's end" + limit);
  }
  if (!ended.came) {
    return report(client, false, "the watch never reported the signalled child's end" + limit);
  }
  const std::string exited_read = status_read(exited.status);
  const std::string ended_read = status_read(ended.status);
  const std::string seen =
      "the exiting child's status reads " + exited_read + ", the signalled child's " + ended_read;
  const bool exited_right = WIFEXITED(exited.status) && WEXITSTATUS(exited.status) == exit_code &&
                            exited_read == "exit code " + std::to_string(exit_code);
  const bool ended_right = WIFSIGNALED(ended.status) && WTERMSIG(ended.status) == end_signal &&
                           !ended_read.starts_with("exit code");
  if (!exited_right || !ended_right) {
    return report(client, false,
                  seen + " (wait statuses " + std::to_string(exited.status) + " and " +
                      std::to_string(ended.status) + ")");
  }
  return report(client, true, seen);
}
