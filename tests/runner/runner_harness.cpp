/*
 * Runs the program named by RUNNER as a child of the tests and turns its output into values they
 * can compare. Arguments pass through run_runner, which adds an optional wrapper such as as_nobody
 * or with_umask and a PATH; run_runner_until builds on it to signal the runner mid-run. The
 * captured text then goes to rows_of, tap_test_line or between, which reject text of the wrong
 * shape instead of guessing. The remaining helpers look at system state: control groups, file
 * access and whether processes have ended.
 */
#include "runner_harness.h"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

std::vector<std::string> runner_environment(std::vector<std::string> environment,
                                            const std::string& first) {
  // A PATH the caller set wins outright, and `first` is then ignored.
  if (std::ranges::any_of(environment, [](const auto& set) { return set.starts_with("PATH="); })) {
    return environment;
  }
  std::string path = std::getenv("PATH");
  // An empty `first` must not be joined: a leading ":" in PATH means the current directory. With
  // "/tmp/a" and "/bin" the entry is "PATH=/tmp/a:/bin".
  if (!first.empty()) {
    path = first + ":" + path;
  }
  environment.push_back("PATH=" + path);
  return environment;
}

run_result run_runner(const std::vector<std::string>& runner_arguments,
                      const std::vector<std::string>& environment, const std::string& first,
                      const std::vector<std::string>& wrapper, run_options options) {
  // The wrapper comes first, so it has to run the words that follow it as a command.
  std::vector<std::string> command = wrapper;
  command.emplace_back(RUNNER);
  command.insert(command.end(), runner_arguments.begin(), runner_arguments.end());
  auto result = run_program(command, options, runner_environment(environment, first));
  result.err = without_runner_notes(result.err);
  return result;
}

signalled_run run_runner_until(int signal_number, const std::vector<std::string>& runner_arguments,
                               std::chrono::milliseconds after) {
  const temp_dir dir;
  const auto child_pid_file = dir.path / "child";
  // The file must exist before the run, because wait_until_written asks for its size and file_size
  // throws when there is no file.
  std::ofstream(child_pid_file).close();
  const run_options options{
      .time_limit = std::chrono::seconds(20),
      .kill_leftovers = false,
      .while_running =
          [&](pid_t runner, const std::filesystem::path& /*record*/) {
            // Holds the signal back until the file has content, or until that wait gives up after
            // about 5 seconds; `after` is added on top.
            wait_until_written(child_pid_file);
            std::this_thread::sleep_for(after);
            kill(runner, signal_number);
          },
  };
  signalled_run ended;
  ended.run = run_runner(runner_arguments, {"STANDIN_CHILD_PID=" + child_pid_file.string()}, "", {},
                         options);
  std::ifstream(child_pid_file) >> ended.child;
  return ended;
}

std::string without_system_line(const std::string& out) {
  if (!out.starts_with("system: ")) {
    return out;
  }
  const auto end = out.find('\n');
  // A system line with no newline is the whole text, so nothing remains.
  return end == std::string::npos ? "" : out.substr(end + 1);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

namespace {

bool is_space(char c) { return c == ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes from the front of `rest` the longest run of characters that `keep`
// accepts, and gives it.
template <class Predicate>
std::string_view take_while(std::string_view& rest, Predicate keep) {
  size_t length = 0;
  while (length < rest.size() && keep(rest[length])) {
    ++length;
  }
  const auto taken = rest.substr(0, length);
  rest.remove_prefix(length);
  return taken;
}

// On a mismatch `rest` stays untouched, so a caller can try another word, as tap_test_line does.
bool take(std::string_view& rest, std::string_view word) {
  if (!rest.starts_with(word)) {
    return false;
  }
  rest.remove_prefix(word.size());
  return true;
}

bool not_space(char c) { return c != ' ' && c != '\t'; }

// "NAME[ (round N)] +CLASS +exit STATUS +N ms  DETAIL", CLASS one of PASS,
// FAIL and BROKEN.
std::optional<row> row_of(std::string_view rest) {
  row parsed;
  parsed.name = take_while(rest, not_space);
  if (parsed.name.empty()) {
    return std::nullopt;
  }
  // Matches on a copy, so a half-matched round leaves `rest` where it was. For " (round 2) PASS"
  // the copy ends up 10 characters shorter, and those 10 are appended to the name.
  if (auto round = rest;
      take(round, " (round ") && !take_while(round, is_digit).empty() && take(round, ")")) {
    parsed.name += rest.substr(0, rest.size() - round.size());
    rest = round;
  }
  if (take_while(rest, is_space).empty()) {
    return std::nullopt;
  }
  parsed.verdict_class = take_while(rest, not_space);
  if (parsed.verdict_class != "PASS" && parsed.verdict_class != "FAIL" &&
      parsed.verdict_class != "BROKEN") {
    return std::nullopt;
  }
  if (take_while(rest, is_space).empty() || !take(rest, "exit ")) {
    return std::nullopt;
  }
  parsed.exit_status = take_while(rest, not_space);
  if (parsed.exit_status.empty() || take_while(rest, is_space).empty()) {
    return std::nullopt;
  }
  parsed.milliseconds = take_while(rest, is_digit);
  // Exactly two spaces are consumed here; further ones stay in the detail, which may be empty.
  if (parsed.milliseconds.empty() || !take(rest, " ms  ")) {
    return std::nullopt;
  }
  parsed.detail = rest;
  return parsed;
}

}  // namespace

// Lines that don't parse as rows are dropped silently, so a malformed row shows up as a missing
// one.
std::vector<row> rows_of(const std::string& text) {
  std::vector<row> rows;
  for (const auto& line : lines_of(text)) {
    if (auto parsed = row_of(line)) {
      rows.push_back(std::move(*parsed));
    }
  }
  return rows;
}

std::optional<tap_test> tap_test_line(std::string_view rest) {
  tap_test parsed;
  if (take(rest, "ok ")) {
    parsed.result = "ok";
  } else if (take(rest, "not ok ")) {
    parsed.result = "not ok";
  } else {
    return std::nullopt;
  }
  parsed.number = take_while(rest, is_digit);
  if (parsed.number.empty() || !take(rest, " - ")) {
    return std::nullopt;
  }
  parsed.name = take_while(rest, not_space);
  // Text after the name rejects the line: "ok 3 - disk" parses, "ok 3 - disk x" does not.
  if (parsed.name.empty() || !rest.empty()) {
    return std::nullopt;
  }
  return parsed;
}

std::optional<std::string> between(std::string_view line, std::string_view prefix,
                                   std::string_view suffix) {
  // The length test keeps prefix and suffix from overlapping. "aba" with "ab" and "ba" has 3
  // characters against 4, and the unsigned subtraction below would wrap.
  if (line.size() < prefix.size() + suffix.size() || !line.starts_with(prefix) ||
      !line.ends_with(suffix)) {
    return std::nullopt;
  }
  return std::string(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()));
}

std::optional<std::filesystem::path> hold_parent() {
  const auto own = own_cgroup();
  if (!own) {
    return std::nullopt;
  }
  const std::filesystem::path parent = *own;
  const auto probe = parent / ("runner-test-probe." + std::to_string(getpid()));
  std::error_code error;
  // Creating a directory is the test of whether groups can be made here; one that already exists
  // also counts as failure.
  if (!std::filesystem::create_directory(probe, error)) {
    return std::nullopt;
  }
  std::filesystem::remove(probe, error);
  return parent;
}

::testing::AssertionResult hold_removed(pid_t runner) {
  const auto parent = hold_parent();
  if (!parent) {
    // Without a usable parent group there is nothing to look for, so the check passes.
    return ::testing::AssertionSuccess();
  }
  const auto hold = *parent / ("run-probes." + std::to_string(runner));
  if (std::filesystem::exists(hold)) {
    return ::testing::AssertionFailure() << "the runner left its control group " << hold;
  }
  return ::testing::AssertionSuccess();
}

bool is_root() { return geteuid() == 0; }

std::vector<std::string> as_nobody() {
  // When not root the wrapper is empty and the command runs as the current user.
  return is_root() ? std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups", "--"}
                   : std::vector<std::string>{};
}

bool nobody_reaches(const std::filesystem::path& path) {
  if (!is_root()) {
    return true;
  }
  // Dropping root can't be undone, so a child does it and reports through its exit status.
  const pid_t child = fork();
  if (child == 0) {
    const gid_t no_groups[] = {65534};
    // Groups go before the user, since changing them needs the root rights that setresuid gives
    // up. The real id must change too, because access checks with it.
    const bool reaches = setgroups(1, no_groups) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                         setresuid(65534, 65534, 65534) == 0 && access(path.c_str(), X_OK) == 0;
    _exit(reaches ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

std::vector<std::string> with_umask(const std::string& mask, const std::vector<std::string>& user) {
  std::vector<std::string> wrapper = user;
  // The mask lands in $0 and the words appended later in "$@"; exec keeps the process id, so a
  // signal sent to it reaches the command.
  wrapper.insert(wrapper.end(), {"/bin/sh", "-c", "umask \"$0\" && exec \"$@\"", mask});
  return wrapper;
}

bool process_gone(pid_t pid) {
  if (kill(pid, 0) < 0 && errno == ESRCH) {
    return true;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field;
  std::string name;
  std::string state;
  stat >> pid_field >> name >> state;
  // A zombie still answers kill(pid, 0), so its state is read from /proc. An unreadable stat
  // leaves the state empty and counts as not gone.
  return state == "Z";
}

stranger_process::stranger_process() : pid_(fork()) {
  if (pid_ == 0) {
    execl("/bin/sleep", "sleep", "30", nullptr);
    _exit(127);
  }
}

// Ask before end(), whose own SIGKILL would also be reported as a kill. Once reaped, the stored
// status is used and the pid is not waited for again.
bool stranger_process::was_killed() {
  if (!reaped_ && pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) {
    reaped_ = true;
  }
  return reaped_ && WIFSIGNALED(status_);
}

void stranger_process::end() {
  // The pid test matters after a failed fork: kill(-1) would signal every process it may.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  reaped_ = true;
}

// Polls for about 2 seconds (200 times 10 ms), then kills the process so that it doesn't outlive
// the test.
bool ends_soon(pid_t pid) {
  for (int tries = 0; tries < 200; ++tries) {
    if (process_gone(pid)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  return false;
}

void write_script(const std::filesystem::path& dir, const std::string& name,
                  const std::string& body) {
  // The temporary stream closes at the end of this statement; a script still open for writing
  // could fail to execute.
  std::ofstream(dir / name) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(
      dir / name, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
}

// Gives up silently after about 5 seconds, so returning doesn't prove that anything was written.
void wait_until_written(const std::filesystem::path& file) {
  for (int tries = 0; tries < 500 && std::filesystem::file_size(file) == 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
