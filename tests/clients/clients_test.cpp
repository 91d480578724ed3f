// Every client built here, run as a process: on this machine each library
// must work with the system's facilities, so each client must say
// "works ..." alone, end with 0 and leave nothing behind.
#include <filesystem>
#include <set>
#include <sstream>

#include "probe_runner.h"

namespace {

struct client_case {
  std::string name;
  std::string family;  // the library, as CLIENT_FAMILIES names it
  std::vector<std::string> command;
  std::vector<std::string> environment;
  // What the line must start with after "works ".
  std::string client;

  friend void PrintTo(const client_case& self, std::ostream* out) { *out << self.name; }
};

std::string built(const std::string& client) { return std::string(CLIENT_DIR) + "/" + client; }

std::vector<std::string> python(const std::string& script, const std::string& argument = "") {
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
const client_case all_cases[] = {
    {"WaylandSignal", "wayland", {built("wayland_signal")}, {}, "wayland-signal"},
    {"WaylandTimer", "wayland", {built("wayland_timer")}, {}, "wayland-timer"},
    {"GlibWakeup", "glib", {built("glib_wakeup")}, {}, "glib-wakeup"},
    {"GlibChildWatch", "glib", {built("glib_child_watch")}, {}, "glib-child-watch"},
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
    {"PythonSharedMemory", "python", python("python_shared_memory.py"), {}, "python-shared-memory"},
};

std::vector<client_case> built_cases() {
  std::set<std::string> families;
  std::istringstream list(CLIENT_FAMILIES);
  std::string family;
  while (std::getline(list, family, ',')) {
    families.insert(family);
  }
  std::vector<client_case> cases;
  for (const auto& client : all_cases) {
    if (families.contains(client.family)) {
      cases.push_back(client);
    }
  }
  return cases;
}

// Python's semaphores ("sem.mp-...") and shared-memory blocks ("psm_...")
// in /dev/shm, named at random by the library.
std::set<std::string> python_named_objects() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("sem.mp-") || name.starts_with("psm_")) {
      names.insert(name);
    }
  }
  return names;
}

class Client : public ::testing::TestWithParam<client_case> {};

TEST_P(Client, Works) {
  const auto& client = GetParam();
  const auto before = python_named_objects();
  // The clients bound every wait of their own to a second or two; this
  // limit only catches one that hangs all the same.
  const run_options options{.time_limit = std::chrono::seconds(10)};
  const auto run = run_program(client.command, options, client.environment);
  ASSERT_FALSE(run.timed_out) << "hung; printed \"" << run.out << "\"";
  const std::string expected = "works " + client.client + ": ";
  EXPECT_TRUE(run.out.starts_with(expected) && run.out.find('\n') == run.out.size() - 1)
      << "printed \"" << run.out << "\", expected one line starting \"" << expected << "\"";
  EXPECT_TRUE(run.exited && run.exit_code == 0)
      << "exit status " << run.exit_code << ", signal " << run.signal;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(left_nothing_running(run));
  // Only the Python tests hold the lock that keeps other runs' names away.
  if (client.family == "python") {
    for (const auto& name : python_named_objects()) {
      EXPECT_TRUE(before.contains(name)) << "left behind: /dev/shm/" << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, Client, ::testing::ValuesIn(built_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
