// The clients built here, each as the process the tests run, and what the
// Python clients leave in /dev/shm.
#pragma once

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

struct client_case {
  std::string name;
  std::string family;  // the library, as CLIENT_FAMILIES names it
  std::vector<std::string> command;
  std::vector<std::string> environment;
  // What the line must start with after "works ".
  std::string client;

  friend void PrintTo(const client_case& self, std::ostream* out) { *out << self.name; }
};

inline std::string built(const std::string& client) {
  return std::string(CLIENT_DIR) + "/" + client;
}

inline std::vector<std::string> python(const std::string& script,
                                       const std::string& argument = "") {
  // -I: no PYTHON* setting or user site of whoever runs the tests reaches
  // the interpreter, nor the children it spawns.
  std::vector<std::string> command{SYSTEM_PYTHON3, "-I",
                                   std::string(CLIENT_SOURCE_DIR) + "/" + script};
  if (!argument.empty()) {
    command.push_back(argument);
  }
  return command;
}

// Qt's choice of dispatcher is the environment's; an empty QT_NO_GLIB keeps
// the default (GLib's on Debian) whatever the tests were started with.
inline const client_case all_cases[] = {
    {"WaylandSignal", "wayland", {built("wayland_signal")}, {}, "wayland-signal"},
    {"WaylandTimer", "wayland", {built("wayland_timer")}, {}, "wayland-timer"},
    {"WaylandFd", "wayland", {built("wayland_fd")}, {}, "wayland-fd"},
    {"WaylandRun", "wayland", {built("wayland_run")}, {}, "wayland-run"},
    {"WaylandDisplay", "wayland", {built("wayland_display")}, {}, "wayland-display"},
    {"GlibWakeup", "glib", {built("glib_wakeup")}, {}, "glib-wakeup"},
    {"GlibChildWatch", "glib", {built("glib_child_watch")}, {}, "glib-child-watch"},
    {"GlibSpawn", "glib", {built("glib_spawn")}, {}, "glib-spawn"},
    {"GlibTimeout", "glib", {built("glib_timeout")}, {}, "glib-timeout"},
    {"QtWakeupGlibDispatcher",
     "qt",
     {built("qt_wakeup")},
     {"QT_NO_GLIB="},
     "qt-wakeup (QEventDispatcherGlib)"},
    {"QtWakeupOwnDispatcher",
     "qt",
     {built("qt_wakeup")},
     {"QT_NO_GLIB=1"},
     "qt-wakeup (QEventDispatcherUNIX)"},
    {"QtProcess", "qt", {built("qt_process")}, {}, "qt-process"},
    {"QtProcessWait", "qt", {built("qt_process_wait")}, {}, "qt-process-wait"},
    {"QtTimerGlibDispatcher",
     "qt",
     {built("qt_timer")},
     {"QT_NO_GLIB="},
     "qt-timer (QEventDispatcherGlib)"},
    {"QtTimerOwnDispatcher",
     "qt",
     {built("qt_timer")},
     {"QT_NO_GLIB=1"},
     "qt-timer (QEventDispatcherUNIX)"},
    {"QtNotifierGlibDispatcher",
     "qt",
     {built("qt_notifier")},
     {"QT_NO_GLIB="},
     "qt-notifier (QEventDispatcherGlib)"},
    {"QtNotifierOwnDispatcher",
     "qt",
     {built("qt_notifier")},
     {"QT_NO_GLIB=1"},
     "qt-notifier (QEventDispatcherUNIX)"},
    {"PythonSemaphoreFork",
     "python",
     python("python_semaphore.py", "fork"),
     {},
     "python-semaphore-fork"},
    {"PythonSemaphoreSpawn",
     "python",
     python("python_semaphore.py", "spawn"),
     {},
     "python-semaphore-spawn"},
    {"PythonQueueFork", "python", python("python_queue.py", "fork"), {}, "python-queue-fork"},
    {"PythonQueueSpawn", "python", python("python_queue.py", "spawn"), {}, "python-queue-spawn"},
    {"PythonProcessFork", "python", python("python_process.py", "fork"), {}, "python-process-fork"},
    {"PythonProcessSpawn",
     "python",
     python("python_process.py", "spawn"),
     {},
     "python-process-spawn"},
    {"PythonSharedMemory", "python", python("python_shared_memory.py"), {}, "python-shared-memory"},
};

// The environment `client` runs in: its own settings, and the scale of its
// bounds.
inline std::vector<std::string> client_environment(const client_case& client) {
  auto environment = client.environment;
  environment.push_back("CLIENT_TIME_SCALE=" + std::to_string(time_scale()));
  return environment;
}

// How a client runs, with the rules and record of `options`: under a time
// limit that only catches one that hangs all the same, well past the
// clients' own watchdogs (the longest, python-queue's, gives up 19 s after
// its interpreter's start where the system is slow, and that start took
// seconds inside gVisor on two loaded cores), and with a grace
// for the helper process a Python client leaves, an interpreter of its own
// that ends once the client has gone: on two loaded cores it took more than
// the harness's second, and inside User-mode Linux, beside a row of others
// on its one processor, more than 6 s. A grace costs nothing where nothing
// is left.
inline run_options client_options(run_options options) {
  options.time_limit = std::chrono::seconds(15) * time_scale();
  options.grace = std::chrono::seconds(5) * time_scale();
  return options;
}

// The clients built here, without those the implementation leaves out
// unless `with_left_out`.
inline std::vector<client_case> built_cases(bool with_left_out = false) {
  std::set<std::string> families;
  std::istringstream list(CLIENT_FAMILIES);
  std::string family;
  while (std::getline(list, family, ',')) {
    families.insert(family);
  }
  std::vector<client_case> cases;
  for (const auto& client : all_cases) {
    if (families.contains(client.family) &&
        (with_left_out || !implementation().clients_left_out.contains(client.client))) {
      cases.push_back(client);
    }
  }
  return cases;
}

// The named objects a run made, from the shim's record of every process
// it started: Python names its semaphores and blocks at random.
inline std::set<std::string> objects_made(const run_result& run) {
  std::set<std::string> names;
  for (const auto& call : run.calls) {
    if ((call.function == "sem_open" || call.function == "shm_open") &&
        call.fields.contains("name")) {
      std::string name = call.field("name");
      if (name.starts_with('/')) {
        name.erase(0, 1);
      }
      names.insert((call.function == "sem_open" ? "sem." : "") + name);
    }
  }
  return names;
}

// Those of `made` still in /dev/shm.
inline std::set<std::string> objects_left(const std::set<std::string>& made) {
  std::set<std::string> left;
  for (const auto& name : made) {
    if (std::filesystem::exists("/dev/shm/" + name)) {
      left.insert(name);
    }
  }
  return left;
}

inline void remove_objects(const std::set<std::string>& names) {
  for (const auto& name : names) {
    std::filesystem::remove("/dev/shm/" + name);
  }
}
