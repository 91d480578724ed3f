// What the runner's tests share: how it is started and how its rows are
// read.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

// The environment that runs the runner, with `first` (a folder) ahead of
// everything else on PATH when given. A PATH already in `environment`
// stays as it is.
std::vector<std::string> runner_environment(std::vector<std::string> environment = {},
                                            const std::string& first = "");

// Starts the runner with `runner_arguments`, after `wrapper` (a command
// that ends by running its arguments) when given, with `environment` added
// and `first` ahead on PATH when given. Its standard error leaves out the
// notes the runner gives at every start on this implementation.
run_result run_runner(const std::vector<std::string>& runner_arguments,
                      const std::vector<std::string>& environment = {},
                      const std::string& first = "", const std::vector<std::string>& wrapper = {},
                      run_options options = {.time_limit = std::chrono::seconds(20),
                                             .kill_leftovers = true});

// A run of the runner on `runner_arguments`, whose stand-in names its
// child in STANDIN_CHILD_PID, ended by `signal_number` once the child is
// named and `after` has passed; with that child (0 where none was named).
struct signalled_run {
  run_result run;
  pid_t child = 0;
};
signalled_run run_runner_until(int signal_number, const std::vector<std::string>& runner_arguments,
                               std::chrono::milliseconds after = {});

// The runner's output without its first line, which names the system.
std::string without_system_line(const std::string& out);

// One row of the runner's table.
struct row {
  std::string name;
  std::string verdict_class;
  std::string exit_status;
  std::string detail;
  std::string milliseconds;
};

std::vector<std::string> lines_of(const std::string& text);
std::vector<row> rows_of(const std::string& text);
// A TAP test line, "ok N - NAME" or "not ok N - NAME", in its parts.
struct tap_test {
  std::string result;  // "ok" or "not ok"
  std::string number;
  std::string name;
};
std::optional<tap_test> tap_test_line(std::string_view line);
// What `line` holds between `prefix` at its start and `suffix` at its end,
// when it has both.
std::optional<std::string> between(std::string_view line, std::string_view prefix,
                                   std::string_view suffix = "");

// Whether `pid` has ended (a zombie has).
bool process_gone(pid_t pid);
// Whether `pid` ends within two seconds; one that does not is killed here,
// so that no test leaves it behind.
bool ends_soon(pid_t pid);

// A process that is not the runner's, for a test to see that the runner
// leaves it alone, or to put it where the runner must find it: a child of
// the test that sleeps, ended and reaped at the latest when it goes.
class stranger_process {
 public:
  stranger_process();
  ~stranger_process() { end(); }
  stranger_process(const stranger_process&) = delete;
  stranger_process& operator=(const stranger_process&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Whether it has been killed, by the runner, before end() is called.
  bool was_killed();
  void end();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Waits, for at most five seconds, until `file` holds something: a stand-in
// has written its child's process ID there.
void wait_until_written(const std::filesystem::path& file);

// Where the runner makes the control group that holds its probes, the
// test's own place in the writable cgroup2 hierarchy, or nothing where this
// user may make no group there.
std::optional<std::filesystem::path> hold_parent();
// That runner `runner`'s group is gone, or was never to be made.
::testing::AssertionResult hold_removed(pid_t runner);

bool is_root();
// As root, a command that runs what follows as nobody, whom file modes and
// process limits bind; elsewhere none, and what follows runs as this user.
std::vector<std::string> as_nobody();
// Whether the user as_nobody() runs as may run `path`: from a clone under
// a folder that other users cannot enter (Debian's /root is 0700), nobody
// cannot reach the build tree.
bool nobody_reaches(const std::filesystem::path& path);
#define SKIP_UNLESS_NOBODY_REACHES(path)                                                   \
  if (!nobody_reaches(path))                                                               \
  GTEST_SKIP() << "nobody cannot reach " << (path)                                         \
               << ": a folder above it is closed to other users; clone the project where " \
                  "they may enter to run this"
// A command that runs what follows with umask `mask`, after `user`.
std::vector<std::string> with_umask(const std::string& mask,
                                    const std::vector<std::string>& user = as_nobody());

// A small script named `name` in `dir`, made executable.
void write_script(const std::filesystem::path& dir, const std::string& name,
                  const std::string& body);
