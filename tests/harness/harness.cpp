/*
 * Runs a program in its own process group under a time limit, collects its output, its end and the
 * calls the fault shim recorded, and judges them. run_program does the running; run_probe and the
 * semaphore helpers build commands for it, and read_record turns the shim's record into calls. The
 * checks then hold the run_result against a verdict, the rules given, the output and errno, while
 * follows_script compares calls with a script in order. The implementation under test, chosen once
 * from the environment, changes which line a probe is expected to print.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform_names.h"

extern char** environ;

namespace {

constexpr std::chrono::milliseconds poll_slice{5};
// What a child that ends by itself once its parent has gone needs, on a
// loaded machine, to notice and exit.
constexpr std::chrono::milliseconds leftover_grace{1000};
// The fault shim's exit status for a rule it cannot carry out.
constexpr int shim_refused_rule_status = 125;
const std::array<std::string, 5> output_functions = {"printf", "puts", "putchar", "fputs",
                                                     "fwrite"};

// A file that does not exist reads as an empty string, so a record that was never written counts
// as one without calls. wait_for_call relies on this while the program is starting.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<recorded_call> read_record(const std::filesystem::path& record) {
  return parse_record(read_file(record));
}

// A line is the side, the function and then words of the form key=value, so "parent ftruncate fd=3
// result=0" gives two fields. A word is split at its first equals sign: "a=b=c" gives `a` the
// value "b=c", and a word without one gets an empty value. A key that comes twice keeps its last
// value. Values cannot hold blanks.
std::vector<recorded_call> parse_record(const std::string& text) {
  std::vector<recorded_call> calls;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    recorded_call call;
    words >> call.side >> call.function;
    std::string word;
    while (words >> word) {
      const auto equals = word.find('=');
      call.fields[word.substr(0, equals)] =
          equals == std::string::npos ? "" : word.substr(equals + 1);
    }
    calls.push_back(call);
  }
  return calls;
}

bool wait_for_call(const std::filesystem::path& record, const std::string& side,
                   const std::string& function, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The whole record is read again in each round, and before the clock is looked at, so even a
    // limit of zero looks once.
    for (const auto& call : read_record(record)) {
      if (call.side == side && call.function == function) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The digits after the point are taken as a count of nanoseconds, so there must be nine of them:
// "2.000000005" gives 2000000005, but "0.5" would give 5. The shim's %09ld keeps the leading zeros
// this needs.
long long recorded_nanoseconds(const std::string& seconds) {
  const auto point = seconds.find('.');
  EXPECT_NE(point, std::string::npos) << seconds;
  return std::stoll(seconds.substr(0, point)) * 1000000000LL +
         std::stoll(seconds.substr(point + 1));
}

std::string hex_word(unsigned value) {
  // The size of the sample literal counts its closing zero, so there is room for the ten
  // characters and the terminator.
  std::array<char, sizeof "0x12345678"> text{};
  std::snprintf(text.data(), text.size(), "0x%08X", value);
  return text.data();
}

// Returns a new descriptor in this process for the same open file as `fd` in `pid`; the caller
// must close it. It is -1 if the process cannot be opened or the copy is refused. The process
// descriptor is needed only for the copying.
int copy_of_descriptor(pid_t pid, int fd) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    return -1;
  }
  const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
  close(pidfd);
  return copy;
}

namespace {

// Reads whatever is ready on `fd` into `sink`; returns false at end of file.
bool drain(int fd, std::string& sink) {
  std::array<char, 4096> buffer{};
  const ssize_t count = read(fd, buffer.data(), buffer.size());
  if (count > 0) {
    sink.append(buffer.data(), static_cast<size_t>(count));
    return true;
  }
  // An interrupted read leaves the stream open for another try. Any other error counts as its end,
  // so that the caller's loop cannot wait on it for good.
  return count < 0 && errno == EINTR;
}

// Whether a process of `group` other than a zombie is running: a zombie has
// ended, and waits only for whoever adopted it to reap it. Every run looks
// at least once, and the table of clients runs hundreds at a time, so the
// scan reads each stat with plain calls.
bool group_has_live_member(pid_t group) {
  // Signal 0 sends nothing and only asks whether the group exists. ESRCH settles it without the
  // scan; a group of zombies still exists, so any other answer needs the look at /proc.
  if (kill(-group, 0) < 0 && errno == ESRCH) {
    return false;
  }
  DIR* processes = opendir("/proc");
  if (processes == nullptr) {
    // Without /proc nothing tells a zombie from a live process.
    return true;
  }
  bool live = false;
  while (const dirent* entry = readdir(processes)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
      continue;
    }
    char path[sizeof "/proc//stat" + sizeof entry->d_name];
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    const int stat_fd = open(path, O_RDONLY | O_CLOEXEC);
    // A process may end between the listing and the open, or before the read; either way it is no
    // longer a live member.
    if (stat_fd < 0) {
      continue;
    }
    char text[1024];
    const ssize_t length = read(stat_fd, text, sizeof text - 1);
    close(stat_fd);
    if (length <= 0) {
      continue;
    }
    text[length] = '\0';
    // "pid (command) state ppid pgrp ...", and the command may hold blanks.
    const char* after_command = std::strrchr(text, ')');
    char state = 0;
    int parent = 0;
    int member_group = 0;
    // The search was for the last closing parenthesis, since the command may hold one itself: in
    // "42 (a) b) S 1 40" the state is S, the parent 1 and the group 40. A line that does not give
    // all three is passed over.
    if (after_command != nullptr &&
        std::sscanf(after_command + 1, " %c %d %d", &state, &parent, &member_group) == 3 &&
        member_group == group && state != 'Z') {
      live = true;
      break;
    }
  }
  closedir(processes);
  return live;
}

// Whether every process of `group` ends within `grace`.
bool group_ends_within(pid_t group, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // The group is looked at before the clock, so a grace of zero still gets one look.
  while (group_has_live_member(group)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(poll_slice);
  }
  return true;
}

// How long a run's wait may sleep: until its deadline where its end wakes
// the wait, else one slice, after which the wait looks again.
int poll_timeout(std::chrono::steady_clock::time_point deadline, bool end_wakes) {
  // Rounded up, so that 0.4 ms left becomes 1 and not 0, which would make the wait spin until the
  // deadline.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const auto sleep = end_wakes ? left : std::min(left, poll_slice);
  // A deadline already passed gives 0: a negative timeout would make poll wait without end.
  return static_cast<int>(std::clamp<long long>(sleep.count(), 0, std::numeric_limits<int>::max()));
}

}  // namespace

temp_dir::temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "probe-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in the string itself, so the path is taken from it
  // only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path = pattern;
}

temp_dir::~temp_dir() { std::filesystem::remove_all(path); }

// A missing field throws, so a misspelt key is not mistaken for an empty value. The message names
// the call.
const std::string& recorded_call::field(const std::string& key) const {
  const auto found = fields.find(key);
  if (found == fields.end()) {
    throw std::runtime_error(side + " " + function + " recorded no field " + key);
  }
  return found->second;
}

long long recorded_call::number(const std::string& key) const {
  const std::string& text = field(key);
  char* end = nullptr;
  errno = 0;
  // Base 0 lets the prefix decide: "0x10" is 16 and "010" is 8. The whole text must be used up, so
  // "12ms" is refused. errno is cleared first because a number too large shows only as ERANGE, and
  // an old ERANGE would look the same.
  const long long value = std::strtoll(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno == ERANGE) {
    throw std::runtime_error(side + " " + function + " recorded " + key + "=" + text +
                             ", not a number");
  }
  return value;
}

namespace {

// `text` read as recorded_call::number reads it, or none.
std::optional<long long> number_in(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno == ERANGE) {
    return std::nullopt;
  }
  return value;
}

std::string shown_call(const recorded_call& call) {
  std::string shown = call.function;
  for (const auto& [key, value] : call.fields) {
    shown += " " + key + "=" + value;
  }
  return shown;
}

std::string shown_call(const expected_call& call) {
  std::string shown = call.function + "(";
  for (const auto& field : call.fields) {
    // The address tells the first field from the others, so only the later ones get a blank before
    // them.
    shown += (&field == call.fields.data() ? "" : " ") + field.key + "=" + field.rule.shows;
  }
  return shown + ")";
}

}  // namespace

// Holds for any field that is present and keeps its text under `name`, replacing what an earlier
// step kept there. The value reaches later rules through the script_values that follows_script
// hands to each rule.
field_rule named(const std::string& name) {
  return {"(named " + name + ")",
          [name](const std::optional<std::string>& text, script_values& values) {
            if (!text) {
              return false;
            }
            values[name] = *text;
            return true;
          }};
}

// Needs a `named` rule of the same name to have held earlier in the script; a name not yet kept
// fails and never matches. Two numbers are compared by value, so "0x10" equals "16"; if either is
// not a number, the texts must be the same.
field_rule same_as(const std::string& name) {
  return {name, [name](const std::optional<std::string>& text, script_values& values) {
            const auto kept = values.find(name);
            if (!text || kept == values.end()) {
              return false;
            }
            const auto number = number_in(*text);
            const auto kept_number = number_in(kept->second);
            return number && kept_number ? *number == *kept_number : *text == kept->second;
          }};
}

// The one rule here that holds for a missing field; the others fail on it.
field_rule absent() {
  return {"(absent)", [](const std::optional<std::string>& text, script_values&) { return !text; }};
}

// Both ends belong to the range, and a text that is not a number is outside it.
field_rule in_range(long long least, long long most) {
  return {std::to_string(least) + ".." + std::to_string(most),
          [least, most](const std::optional<std::string>& text, script_values&) {
            const auto number = text ? number_in(*text) : std::nullopt;
            return number && *number >= least && *number <= most;
          }};
}

field_rule meets(std::string shows,
                 std::function<bool(const std::string& text, const script_values& values)> test) {
  return {std::move(shows),
          [test = std::move(test)](const std::optional<std::string>& text, script_values& values) {
            return text && test(*text, values);
          }};
}

expected_field::expected_field(std::string field_key, long long number)
    : key(std::move(field_key)),
      rule{std::to_string(number),
           [number](const std::optional<std::string>& text, script_values&) {
             // Compared by value, so a recorded "0x1f" matches 31. A missing field or one that is
             // not a number leaves this empty, which equals no number.
             const auto recorded = text ? number_in(*text) : std::nullopt;
             return recorded == number;
           }} {}

expected_field::expected_field(std::string field_key, const char* text)
    : expected_field(std::move(field_key), std::string(text)) {}

expected_field::expected_field(std::string field_key, std::string text)
    : key(std::move(field_key)),
      rule{'"' + text + '"', [text](const std::optional<std::string>& recorded, script_values&) {
             return recorded == text;
           }} {}

expected_field::expected_field(std::string field_key, field_rule field_rule)
    : key(std::move(field_key)), rule(std::move(field_rule)) {}

::testing::AssertionResult follows_script(const std::vector<recorded_call>& calls,
                                          const std::vector<expected_call>& script,
                                          script_values& values, std::size_t from, script_end end) {
  const auto where = [&](std::size_t index) {
    return (calls.empty() ? std::string() : calls.front().side + " ") + "call " +
           std::to_string(index);
  };
  for (std::size_t step = 0; step < script.size(); ++step) {
    const std::size_t index = from + step;
    const expected_call& expected = script[step];
    if (index >= calls.size()) {
      // The calls ran out at a point where every earlier step has matched, so a run that may stop
      // short has followed its script.
      if (end == script_end::may_stop_short) {
        return ::testing::AssertionSuccess();
      }
      return ::testing::AssertionFailure()
             << where(index) << ": expected " << shown_call(expected)
             << ", recorded none (the record holds " << calls.size() << ")";
    }
    const recorded_call& call = calls[index];
    // The function is compared first, and its fields only if it matches. They are tried in the
    // script's order up to the first that fails, so a value named by one field can be used by a
    // later field of the same call.
    std::string differs = call.function == expected.function ? "" : "the function";
    for (const auto& field : expected.fields) {
      if (!differs.empty()) {
        break;
      }
      // A field that was not recorded reaches the rule as no text and is not failed here, because
      // `absent` has to be able to hold for it.
      const auto found = call.fields.find(field.key);
      const auto text =
          found == call.fields.end() ? std::nullopt : std::optional<std::string>(found->second);
      if (!field.rule.holds(text, values)) {
        differs = field.key;
      }
    }
    if (!differs.empty()) {
      std::string named_so_far;
      for (const auto& [name, value] : values) {
        named_so_far += " " + name + "=" + value;
      }
      return ::testing::AssertionFailure()
             << where(index) << " differs in " << differs << ": expected " << shown_call(expected)
             << ", recorded " << shown_call(call)
             << (named_so_far.empty() ? "" : " (named so far:" + named_so_far + ")");
    }
  }
  // The first call the script does not cover: from call 2, a script of three steps covers calls 2
  // to 4, and a call 5 fails unless more may follow.
  const std::size_t after = from + script.size();
  if (end != script_end::more_may_follow && after < calls.size()) {
    return ::testing::AssertionFailure() << where(after) << ": expected none (the script ends), "
                                         << "recorded " << shown_call(calls[after]);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult follows_script(const std::vector<recorded_call>& calls,
                                          const std::vector<expected_call>& script) {
  // Starts without named values, so nothing carries over from one script to the next.
  script_values values;
  return follows_script(calls, script, values);
}

// Keeps the order of the record, which the checks on neighbouring calls depend on. The calls are
// copies.
std::vector<recorded_call> run_result::calls_of(const std::string& side) const {
  std::vector<recorded_call> selected;
  for (const auto& call : calls) {
    if (call.side == side) {
      selected.push_back(call);
    }
  }
  return selected;
}

std::vector<std::string> run_result::functions_of(const std::string& side) const {
  std::vector<std::string> names;
  for (const auto& call : calls_of(side)) {
    names.push_back(call.function);
  }
  return names;
}

const recorded_call* run_result::find(const std::string& side, const std::string& function,
                                      int nth) const {
  for (const auto& call : calls) {
    // `nth` counts from 1 and goes down only when side and function both match. The pointer
    // returned leads into `calls`, so it is good only as long as this result lives and its calls
    // stay unchanged.
    if (call.side == side && call.function == function && --nth == 0) {
      return &call;
    }
  }
  return nullptr;
}

std::string probe_path(const std::string& probe) { return std::string(PROBE_DIR) + "/" + probe; }

std::optional<std::filesystem::path> own_cgroup() {
  std::string hierarchy;
  std::ifstream mounts("/proc/self/mounts");
  for (std::string device, mount_point, type, rest;
       mounts >> device >> mount_point >> type && std::getline(mounts, rest);) {
    // /proc/self/mounts writes blanks and the like in a path as backslash escapes. Such a path
    // could not be used as it stands, so that mount is passed over.
    if (type == "cgroup2" && mount_point.find('\\') == std::string::npos) {
      hierarchy = mount_point;
      break;
    }
  }
  std::string place;
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    // The line of the unified hierarchy starts with "0::". From "0::/a/b" the place is "/a/b",
    // which is added to the mount point; for the root group nothing is added, so the path does not
    // end in a slash.
    if (line.starts_with("0::")) {
      place = line.substr(3);
    }
  }
  if (hierarchy.empty() || !place.starts_with('/')) {
    return std::nullopt;
  }
  return std::filesystem::path(hierarchy + (place == "/" ? "" : place));
}

// Where no group can be made, path_ stays empty and the destructor has nothing to undo. The
// process ID and the running number keep the names of several groups apart. A group without
// cgroup.freeze cannot serve and is removed again.
freezer_group::freezer_group() {
  const auto own = own_cgroup();
  if (!own) {
    return;
  }
  static int made = 0;
  const auto group =
      *own / ("probe-test-freezer." + std::to_string(getpid()) + "." + std::to_string(++made));
  std::error_code error;
  if (std::filesystem::create_directory(group, error) &&
      std::filesystem::exists(group / "cgroup.freeze", error)) {
    path_ = group;
  } else {
    std::filesystem::remove(group, error);
  }
}

freezer_group::~freezer_group() {
  if (path_.empty()) {
    return;
  }
  // Thawed first, so that a process still in the group can run on to its end.
  set_frozen(false);
  // What it held has ended, but its leaving the group may lag a little.
  std::error_code error;
  // The kernel refuses to remove a group that still has members, so the removal is tried up to 100
  // times, 10 ms apart: about one second in all.
  for (int tries = 0; tries < 100 && !std::filesystem::remove(path_, error); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool freezer_group::take(pid_t pid) {
  // The temporary stream is written out and closed at the end of this statement, before the list
  // is read back. A refused write raises nothing here, so only the list shows whether the process
  // was taken.
  std::ofstream(path_ / "cgroup.procs") << pid << '\n';
  std::ifstream listed(path_ / "cgroup.procs");
  for (pid_t member = 0; listed >> member;) {
    if (member == pid) {
      return true;
    }
  }
  return false;
}

void freezer_group::set_frozen(bool frozen) {
  std::ofstream(path_ / "cgroup.freeze") << (frozen ? "1" : "0") << '\n';
}

std::function<void(pid_t, const std::filesystem::path&)> pause_after_call(
    const std::string& call, std::chrono::milliseconds how_long, freezer_group* freezer) {
  // The copied pointer means that the freezer must outlive the run. run_program calls this from
  // its wait loop, so the program's output is not read during the pause and its time limit goes on
  // running.
  return [=](pid_t probe, const std::filesystem::path& record) {
    ASSERT_TRUE(wait_for_call(record, "parent", call));
    if (freezer != nullptr) {
      ASSERT_TRUE(freezer->take(probe));
      freezer->set_frozen(true);
    } else {
      ASSERT_EQ(kill(probe, SIGSTOP), 0);
    }
    std::this_thread::sleep_for(how_long);
    if (freezer != nullptr) {
      freezer->set_frozen(false);
    } else {
      kill(probe, SIGCONT);
    }
  };
}

// On another target each probe runs through that target's launcher (an
// emulator or the sysroot's loader), which takes the fault shim as an option
// of its own, so the launcher itself never loads it.
std::vector<std::string> launched_command(const std::string& program, bool with_shim) {
  std::vector<std::string> command;
  // The launcher's words are separated by commas; an empty launcher adds none, and the program
  // then comes first.
  std::istringstream launcher(PROBE_LAUNCHER);
  std::string word;
  while (std::getline(launcher, word, ',')) {
    command.push_back(word);
  }
  // With an empty option nothing is added here, and run_program sets LD_PRELOAD in the environment
  // instead. The two must go on dividing the cases this way, or the shim would be given twice or
  // not at all.
  const std::string preload_option = PROBE_PRELOAD_OPTION;
  if (with_shim && preload_option == "-E") {
    command.insert(command.end(), {"-E", std::string("LD_PRELOAD=") + FAULT_SHIM});
  } else if (with_shim && preload_option == "--preload") {
    command.insert(command.end(), {"--preload", FAULT_SHIM});
  }
  command.push_back(program);
  return command;
}

namespace {

run_result run_semaphore_tool(const std::vector<std::string>& arguments) {
  // Launched without the shim, so the tool's own semaphore calls are neither faulted nor recorded.
  auto command = launched_command(SEMAPHORE_TOOL, false);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run_program(command, {});
}

// Reports a failed run as a test failure and also returns it, so that a caller can stop.
bool semaphore_tool_held(const std::vector<std::string>& arguments) {
  const auto run = run_semaphore_tool(arguments);
  EXPECT_TRUE(run.exited && run.exit_code == 0) << "semaphore_tool: " << run.err;
  return run.exited && run.exit_code == 0;
}

}  // namespace

std::filesystem::path semaphore_file(const std::string& name) {
  // What the library puts before a name, from a name no probe uses.
  static const std::string prefix = [] {
    // Asked of the tool once for this process. If it prints "/dev/shm/sem.vx_name_of_77" for
    // process 77, the prefix is "/dev/shm/sem.", and "/a" then gives "/dev/shm/sem.a": the name's
    // leading slash is dropped. After a throw the next call asks again.
    const std::string scratch = "vx_name_of_" + std::to_string(getpid());
    const auto run = run_semaphore_tool({"file", "/" + scratch});
    const std::string path = run.out.substr(0, run.out.find('\n'));
    if (!run.exited || run.exit_code != 0 || !path.ends_with(scratch)) {
      throw std::runtime_error("semaphore_tool file: " + run.out + run.err);
    }
    return path.substr(0, path.size() - scratch.size());
  }();
  return prefix + name.substr(1);
}

bool plant_semaphore(const std::string& name, unsigned count) {
  return semaphore_tool_held({"plant", name, std::to_string(count)});
}

bool post_semaphore(const std::string& name, const std::filesystem::path& record,
                    const std::string& after_call) {
  // Without a record there is no call to name, so `after_call` is left out.
  if (record.empty()) {
    return semaphore_tool_held({"post", name});
  }
  return semaphore_tool_held({"post", name, record.string(), after_call});
}

void remove_semaphore(const std::string& name) {
  std::error_code ignored;
  // A semaphore that is already gone is not an error here.
  std::filesystem::remove(semaphore_file(name), ignored);
}

std::chrono::milliseconds probe_time_limit(const std::string& probe) {
  // The timer's probe waits out several timers; sem_timedwait's sleeps up
  // to 600 ms before its waits.
  const auto limit = probe == "probe_timerfd"         ? std::chrono::seconds(5)
                     : probe == "probe_sem_timedwait" ? std::chrono::seconds(4)
                                                      : std::chrono::seconds(3);
  return limit * time_scale();
}

run_result run_probe(const std::string& probe, const run_options& options) {
  run_options bounded = options;
  // A limit of zero means that none was given; the probe's own then replaces it before run_program
  // would fall back on its general one.
  if (bounded.time_limit == std::chrono::milliseconds::zero()) {
    bounded.time_limit = probe_time_limit(probe);
  }
  // The same test as in run_program, which sets the shim's environment by it. If the two differed,
  // the shim could be loaded without a record or rules, or the reverse.
  return run_program(launched_command(probe_path(probe), options.record || !options.faults.empty()),
                     bounded);
}

namespace {

// The probes that make named objects in /dev/shm, by program and by tag.
constexpr std::string_view named_object_probes[] = {
    "probe_sem_open", "probe_shm_open", "probe_sem_timedwait", "probe_shm_size",
    "sem_open",       "shm_open",       "sem_timedwait",       "shm_size"};
// Every object a probe names begins so.
constexpr std::string_view object_name_start = "/vx_test_";

std::optional<dev_t> device_of(const char* path) {
  struct stat status {};
  if (stat(path, &status) < 0) {
    return std::nullopt;
  }
  return status.st_dev;
}

// /dev/shm as this test program found it. A test that mounts one of its
// own over it meets nobody else's names.
const std::optional<dev_t> shared_shm = device_of("/dev/shm");

bool names_a_named_object_probe(const std::string& word) {
  // Only the last part of the path counts, so a probe is recognised by its bare name, its tag or
  // its full path.
  const std::string name = std::filesystem::path(word).filename();
  return std::ranges::find(named_object_probes, name) != std::end(named_object_probes);
}

// Whether the runner's `arguments` run a probe that makes named objects:
// one named, or, from its own folder (the real probes), all of them.
bool runner_meets_named_objects(std::span<const std::string> arguments) {
  bool own_folder = true;
  bool probe_named = false;
  // Listing runs no probe at all. With no probe named and no folder given by -d, all of the
  // runner's own are run and the answer is yes: so for no arguments, but not for {"-d", "x"} or
  // {"probe_poll"}.
  for (size_t index = 0; index < arguments.size(); ++index) {
    const std::string& word = arguments[index];
    if (word == "--list") {
      return false;
    }
    if (word == "-d" || word == "-t" || word == "-n" || word == "--launcher" || word == "--junit" ||
        word == "--expect") {
      own_folder = own_folder && word != "-d";
      // These options take a value, which is skipped so that it is not read as a probe's name: the
      // 5 in {"-t", "5"}.
      ++index;
    } else if (!word.starts_with("-")) {
      if (names_a_named_object_probe(word)) {
        return true;
      }
      probe_named = true;
    }
  }
  return own_folder && !probe_named;
}

// What in `command` meets the named objects of the shared /dev/shm, if
// anything does: a probe that makes them, a word that names one, or the
// runner running such a probe.
std::optional<std::string> meeting_named_objects(const std::vector<std::string>& command) {
  // Another file system mounted over /dev/shm has another device number, and the names in it are
  // then the test's own.
  if (device_of("/dev/shm") != shared_shm) {
    return std::nullopt;
  }
  // Every word is looked at, not only the first, since a launcher may stand before the program.
  // What follows the runner are its own arguments, so its answer ends the search.
  for (auto word = command.begin(); word != command.end(); ++word) {
    if (names_a_named_object_probe(*word) || word->starts_with(object_name_start)) {
      return *word;
    }
    if (std::filesystem::path(*word).filename() == "run-probes") {
      const std::span<const std::string> arguments(std::next(word), command.end());
      return runner_meets_named_objects(arguments) ? std::optional(*word) : std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

run_result run_program(const std::vector<std::string>& command, const run_options& options,
                       const std::vector<std::string>& extra_environment) {
  // CTest tells each test whether it holds the one lock of the tests that
  // meet the names. Which tests take it is chosen by their names; a test
  // that meets them without it must not pass for a name that missed.
  const char* names_lock = std::getenv("PROBE_NAMES_LOCK");
  // Settled before the run, while /dev/shm is as the program will find it. With the variable
  // unset, as outside CTest, nothing is checked.
  const auto meeting = names_lock != nullptr && std::string_view(names_lock) == "none"
                           ? meeting_named_objects(command)
                           : std::nullopt;
  // Removed when this function returns, so the record and the output file have to be read before
  // then.
  const temp_dir scratch;
  const auto record_path = scratch.path / "calls";
  const auto stdout_path = scratch.path / "stdout";

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string setting(*entry);
    // Inherited settings of the shim are dropped, so that it is loaded and ruled only as these
    // options say.
    if (!setting.starts_with("LD_PRELOAD=") && !setting.starts_with("PROBE_SHIM_")) {
      environment.push_back(setting);
    }
  }
  if (options.record || !options.faults.empty()) {
    if (std::string(PROBE_PRELOAD_OPTION).empty()) {
      environment.push_back(std::string("LD_PRELOAD=") + FAULT_SHIM);
    }
    environment.push_back("PROBE_SHIM_RECORD=" + record_path.string());
    // Each rule ends in a semicolon, and its place in the list is the number by which
    // applied_every_fault looks for it.
    std::string rules;
    for (const auto& rule : options.faults) {
      rules += rule + ";";
    }
    environment.push_back("PROBE_SHIM_FAULTS=" + rules);
  }
  // An extra setting replaces the inherited one of the same name.
  for (const auto& setting : extra_environment) {
    // The name keeps its equals sign, so that setting "A=1" replaces "A=0" but leaves "AB=0".
    const std::string name = setting.substr(0, setting.find('=') + 1);
    std::erase_if(environment, [&](const std::string& kept) { return kept.starts_with(name); });
    environment.push_back(setting);
  }
  // These pointers lead into the strings of `environment`, so they are collected only after its
  // last change. Both arrays are ready before the fork, and the child does not have to allocate
  // memory.
  std::vector<char*> envp;
  for (auto& setting : environment) {
    envp.push_back(setting.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> arguments = command;
  std::vector<char*> argv;
  for (auto& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);

  std::array<int, 2> out_pipe{-1, -1};
  std::array<int, 2> err_pipe{-1, -1};
  // Close-on-exec keeps these descriptors out of the program, which gets only the copies made by
  // dup2: those lose the flag. A write end that slipped through would keep a pipe from ending.
  if (pipe2(out_pipe.data(), O_CLOEXEC) < 0 || pipe2(err_pipe.data(), O_CLOEXEC) < 0) {
    throw std::runtime_error("pipe2 failed");
  }
  int out_file = -1;
  if (options.stdout_to_file) {
    out_file = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }

  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // Its own process group, so a time-out ends the probe's children too.
    setpgid(0, 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal_number : options.blocked_at_start) {
      sigaddset(&blocked, signal_number);
    }
    for (const int signal_number : options.pending_at_start) {
      sigaddset(&blocked, signal_number);
    }
    for (const int signal_number : options.queued_at_start) {
      sigaddset(&blocked, signal_number);
    }
    for (const int signal_number : options.raised_at_start) {
      sigaddset(&blocked, signal_number);
    }
    // Everything to be sent below is blocked first, so it stays pending and does not act on this
    // child. The mask, the pending signals and the ignored ones all outlast execve, so the program
    // starts with them.
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    for (const int signal_number : options.ignored_at_start) {
      signal(signal_number, SIG_IGN);
    }
    // The three ways of sending leave different traces in siginfo: kill and sigqueue address the
    // process, with different codes, while raise addresses the thread.
    for (const int signal_number : options.pending_at_start) {
      kill(getpid(), signal_number);
    }
    for (const int signal_number : options.queued_at_start) {
      sigqueue(getpid(), signal_number, sigval{});
    }
    for (const int signal_number : options.raised_at_start) {
      raise(signal_number);
    }
    dup2(options.stdout_to_file ? out_file : out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    if (options.stdin_closed) {
      close(STDIN_FILENO);
    }
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve failed. _exit leaves out the exit handlers and the buffered output
    // that the child copied from the test program; 127 is the status shells use for a command not
    // found.
    _exit(127);
  }
  // Done in the parent as well as in the child, since either may run first: the group must exist
  // before it is signalled.
  setpgid(pid, pid);
  // The parent's write ends must go, or its reads would never reach the end of the streams.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (out_file >= 0) {
    close(out_file);
  }

  run_result result;
  result.pid = pid;
  const bool limit_given = options.time_limit != std::chrono::milliseconds::zero();
  const auto deadline = started + (limit_given ? options.time_limit : other_time_limit);
  bool out_open = !options.stdout_to_file;
  bool err_open = true;
  bool ended = false;
  bool hook_called = !options.while_running;
  int wait_status = 0;
  // Readable once the program has ended, so the wait sleeps until output,
  // the end or the deadline. A kernel without process descriptors is looked
  // at every slice instead; where each system call traps, a row's runs all
  // looking every few milliseconds would be a load of their own.
  const int end_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  while (!ended || out_open || err_open) {
    // Runs once, before the first wait. The deadline was set from before the fork, so the time the
    // hook takes counts against the limit.
    if (!hook_called) {
      hook_called = true;
      options.while_running(pid, record_path);
    }
    // poll passes over negative descriptors, so an ended stream, a program already reaped and a
    // missing process descriptor all drop out without changing the places of the others.
    std::array<pollfd, 3> watched{pollfd{out_open ? out_pipe[0] : -1, POLLIN, 0},
                                  pollfd{err_open ? err_pipe[0] : -1, POLLIN, 0},
                                  pollfd{ended ? -1 : end_fd, POLLIN, 0}};
    poll(watched.data(), watched.size(), poll_timeout(deadline, end_fd >= 0));
    // Any event counts, a hang-up too: the read then returns what is left or finds the end.
    if (watched[0].revents != 0) {
      out_open = drain(out_pipe[0], result.out);
    }
    if (watched[1].revents != 0) {
      err_open = drain(err_pipe[0], result.err);
    }
    if (!ended) {
      // Zeroed because WNOHANG also returns 0 when nothing has ended; only si_pid tells the two
      // apart.
      siginfo_t info{};
      // Not reaped yet, so the process group still exists for the kill.
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        ended = true;
        // Asked before the kill below, which would hide what was left. The program itself is a
        // zombie by now and does not count as live. Without this look, leftovers are simply
        // killed.
        if (!options.kill_leftovers) {
          result.left_running = !group_ends_within(
              pid,
              options.grace == std::chrono::milliseconds::zero() ? leftover_grace : options.grace);
        }
        kill(-pid, SIGKILL);
        waitpid(pid, &wait_status, 0);
      } else if (std::chrono::steady_clock::now() >= deadline) {
        // The loop goes on after the kill, to pick up output already written. As the deadline has
        // passed, each stream still open gets at most one more read before the last branch gives
        // it up.
        result.timed_out = true;
        kill(-pid, SIGKILL);
        waitpid(pid, &wait_status, 0);
        ended = true;
      }
    } else if (std::chrono::steady_clock::now() >= deadline) {
      // Something the program left behind still holds its output open.
      result.timed_out = true;
      kill(-pid, SIGKILL);
      out_open = false;
      err_open = false;
    }
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  close(out_pipe[0]);
  close(err_pipe[0]);
  if (end_fd >= 0) {
    close(end_fd);
  }

  // A program ended by a signal has exit code -1, and one that exited has signal 0, so neither
  // field can be mistaken for the other's case.
  result.exited = WIFEXITED(wait_status);
  result.exit_code = result.exited ? WEXITSTATUS(wait_status) : -1;
  result.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  if (options.stdout_to_file) {
    result.out = read_file(stdout_path);
  }
  result.calls = read_record(record_path);
  // A runner that refused its usage (status 2) ran nothing.
  const bool refused = result.exited && result.exit_code == 2 && meeting &&
                       std::filesystem::path(*meeting).filename() == "run-probes";
  if (meeting && !refused) {
    // Added only after the run, so the test fails whatever the program did, and its result is
    // still returned.
    ADD_FAILURE() << "this test runs " << *meeting
                  << ", which meets the probes' named objects in /dev/shm, without their lock: "
                     "add its suite to the named-object tests in tests/CMakeLists.txt";
  }
  return result;
}

// Replaces each name in braces by its number: on Linux "waitpid (errno={ECHILD})" becomes "waitpid
// (errno=10)". An unknown name throws, so a typing error cannot pass as expected text. An opening
// brace that is never closed stays as it is, with all that follows.
std::string with_platform_numbers(const std::string& line) {
  std::string expanded;
  size_t done = 0;
  for (size_t open = line.find('{'); open != std::string::npos; open = line.find('{', done)) {
    const size_t close = line.find('}', open);
    if (close == std::string::npos) {
      break;
    }
    int value = 0;
    if (!find_platform_name(line.c_str() + open + 1, close - open - 1, value)) {
      throw std::invalid_argument("no platform constant " + line.substr(open, close - open + 1) +
                                  " in \"" + line + "\"");
    }
    expanded += line.substr(done, open - done) + std::to_string(value);
    done = close + 1;
  }
  return expanded + line.substr(done);
}

::testing::AssertionResult ended_with_verdict(const run_result& run, const std::string& verdict) {
  const std::string line = with_platform_numbers(verdict);
  // A run that timed out was killed, so it would also show as ended by a signal; the time limit is
  // asked about first to give the real reason.
  if (run.timed_out) {
    return ::testing::AssertionFailure() << "timed out; printed \"" << run.out << "\"";
  }
  if (!run.exited) {
    return ::testing::AssertionFailure() << "ended by signal " << run.signal;
  }
  // The status alone could be the program's own; without any output it is taken for the shim's
  // refusal.
  if (run.exit_code == shim_refused_rule_status && run.out.empty()) {
    return ::testing::AssertionFailure()
           << "the fault shim refused a rule (exit status " << shim_refused_rule_status << ")";
  }
  if (run.out != line + "\n") {
    return ::testing::AssertionFailure()
           << "printed \"" << run.out << "\", expected \"" << line << "\\n\"";
  }
  if (!run.err.empty()) {
    return ::testing::AssertionFailure() << "wrote to standard error: " << run.err;
  }
  // The verdict line fixes the status too: 0 after PASS and 1 after anything else.
  const int expected_status = line.starts_with("PASS ") ? 0 : 1;
  if (run.exit_code != expected_status) {
    return ::testing::AssertionFailure()
           << "exit status " << run.exit_code << " after \"" << line << "\"";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult applied_every_fault(const run_result& run,
                                               const std::vector<std::string>& faults) {
  for (size_t rule = 0; rule < faults.size(); ++rule) {
    bool applied = false;
    for (const auto& call : run.calls) {
      if (!call.faulted()) {
        continue;
      }
      // The field lists the numbers of the rules that applied to this call, as in "0,2". They are
      // compared as whole words, so rule 1 is not found in "12".
      std::istringstream applied_rules(call.field("fault"));
      std::string index;
      while (std::getline(applied_rules, index, ',')) {
        applied = applied || index == std::to_string(rule);
      }
    }
    if (!applied) {
      return ::testing::AssertionFailure() << "fault rule never applied: " << faults[rule];
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult printed_once_by_parent_after_fork(const run_result& run) {
  // Holds only if neither side calls exit, the child prints nothing by stdio or by write to
  // descriptors 1 and 2, and the parent makes exactly one output call. The count runs in the order
  // of the record, so a parent's fork met after an output shows that it printed too early.
  int outputs = 0;
  for (const auto& call : run.calls) {
    if (call.function == "exit") {
      return ::testing::AssertionFailure() << "the " << call.side << " called exit";
    }
    const bool is_output = std::find(output_functions.begin(), output_functions.end(),
                                     call.function) != output_functions.end();
    if (call.side == "child" &&
        (is_output || (call.function == "write" && (call.number("fd") == STDOUT_FILENO ||
                                                    call.number("fd") == STDERR_FILENO)))) {
      return ::testing::AssertionFailure() << "the child called " << call.function;
    }
    if (call.side == "parent" && is_output) {
      ++outputs;
    }
    if (call.side == "parent" && call.function == "fork" && outputs > 0) {
      return ::testing::AssertionFailure() << "printed before its fork";
    }
  }
  if (outputs != 1) {
    return ::testing::AssertionFailure() << "made " << outputs << " output calls";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult errno_changed_only_by_calls(const run_result& run) {
  if (run.calls.empty()) {
    return ::testing::AssertionFailure() << "no calls recorded";
  }
  for (const std::string side : {"parent", "child"}) {
    const auto calls = run.calls_of(side);
    for (size_t index = 0; index < calls.size(); ++index) {
      const auto& call = calls[index];
      // The parent's first call, where it is an unlink, has no call before it to compare with; it
      // must start from an errno of 0 instead.
      const bool pre_clean = side == "parent" && index == 0 && call.function.ends_with("_unlink");
      if (pre_clean && call.number("errno_before") != 0) {
        return ::testing::AssertionFailure() << "errno not reset before the pre-clean";
      }
      // A child's fork is the first call of another child, which starts
      // with the errno its parent had.
      const bool next_child = side == "child" && call.function == "fork";
      // Each call must find errno as the previous one of its side left it: after a waitpid that
      // recorded errno 10, the next call has to record errno_before 10.
      if (!pre_clean && !next_child && index > 0 &&
          call.field("errno_before") != calls[index - 1].field("errno")) {
        return ::testing::AssertionFailure()
               << "errno changed between the " << side << "'s " << calls[index - 1].function
               << " and " << call.function;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

const implementation_profile& implementation() {
  // Built on the first use and kept, so a later change of the environment has no effect.
  static const implementation_profile profile = [] {
    const char* named = std::getenv("PROBES_IMPLEMENTATION");
    const std::string name = named == nullptr ? "" : named;
    if (name.empty()) {
      // An emulator that deviates, as its toolchain file says: each line
      // is its probe's, by the tag it names.
      implementation_profile emulator{};
      std::istringstream lines(PROBE_EMULATOR_LINES);
      std::string line;
      while (std::getline(lines, line, '|')) {
        const auto colon = line.find(':');
        // The line starts with "FAIL ", five characters, and its tag ends at the colon: in "FAIL
        // poll: read" the colon is at 9, so the four characters from 5 give "probe_poll".
        emulator.probe_lines["probe_" + line.substr(5, colon - 5)] = line;
      }
      if (!emulator.probe_lines.empty()) {
        emulator.name = PROBE_LAUNCHER;
        emulator.name = emulator.name.substr(0, emulator.name.find(','));
      }
      return emulator;
    }
    if (name == "gvisor") {
      return implementation_profile{
          .name = name,
          // Its poll and epoll report a Unix socket whose peer has closed
          // readable and never hung up: libwayland takes each client's end
          // there for a failed read, and logs it.
          .probe_lines = {{"probe_pidfd", "FAIL pidfd: pidfd_open (errno={ENOSYS})"},
                          {"probe_fd_passing", "FAIL fd_passing: end revents=0x00000001"},
                          {"probe_spawn", "FAIL spawn: close_range (errno={EINVAL})"}},
          .missing_calls = {"pidfd_open", "pidfd_getfd"},
          .client_breaks = {{"wayland-display", "failed to read client connection"}},
          .slow_system_calls = true,
          // Measured with 20221219.
          .clients_left_out = {{"glib-spawn",
                                "g_spawn_async fails in every row, before the row's path: "
                                "its close_range takes a last descriptor above INT_MAX for an "
                                "error (probe_spawn's line)"},
                               {"qt-process-wait", "not yet measured row by row there"},
                               {"python-process-fork", "not yet measured row by row there"},
                               {"python-process-spawn", "not yet measured row by row there"}},
      };
    }
    // Measured to do nothing otherwise; under TCG every instruction is
    // translated, and under User-mode Linux every system call stops the
    // process for the kernel's, another one.
    if (name == "vm" || name == "uml") {
      // The clients added last hold their own waits to what a machine
      // that is not slow gives, and are not yet measured in these guests.
      std::map<std::string, std::string> left_out;
      for (const char* client :
           {"wayland-fd", "wayland-run", "glib-spawn", "glib-timeout", "qt-process-wait",
            "qt-timer (QEventDispatcherGlib)", "qt-timer (QEventDispatcherUNIX)",
            "qt-notifier (QEventDispatcherGlib)", "qt-notifier (QEventDispatcherUNIX)",
            "python-queue-fork", "python-queue-spawn", "python-process-fork",
            "python-process-spawn"}) {
        left_out[client] = "not yet measured in this slow guest";
      }
      return implementation_profile{
          .name = name, .slow_system_calls = true, .clients_left_out = left_out};
    }
    std::fprintf(stderr, "PROBES_IMPLEMENTATION names no implementation the tests know: %s\n",
                 name.c_str());
    // An unknown name ends the test program at once; going on would hold the probes to a profile
    // that nobody chose.
    std::abort();
  }();
  return profile;
}

// The line to expect when no fault is given: the implementation's own line if it has one for this
// probe, and otherwise PASS with the tag, so "probe_poll" gives "PASS poll".
std::string line_when_sound(const std::string& probe) {
  const auto& lines = implementation().probe_lines;
  if (const auto own = lines.find(probe); own != lines.end()) {
    return with_platform_numbers(own->second);
  }
  return "PASS " + probe.substr(std::strlen("probe_"));
}

bool lacks_call(const std::string& call) {
  return std::ranges::find(implementation().missing_calls, call) !=
         implementation().missing_calls.end();
}

bool stopped_by_deviation(const std::string& probe, const run_result& run) {
  // True only if the deviation's line is all that was printed, so a probe that fails there in
  // another way is still judged by its test.
  return implementation().probe_lines.contains(probe) && run.out == line_when_sound(probe) + "\n";
}

std::string without_runner_notes(std::string err) {
  for (const auto& note : implementation().runner_notes) {
    // Each note is taken out once, together with its line break; a second copy stays and can still
    // fail a test.
    if (const auto at = err.find(note + "\n"); at != std::string::npos) {
      err.erase(at, note.size() + 1);
    }
  }
  return err;
}

void check_removes_left_over_object(const std::string& probe, const std::string& name,
                                    const std::string& verdict) {
  const int left_over = shm_open(name.c_str(), O_CREAT | O_RDWR, 0666);
  ASSERT_GE(left_over, 0);
  constexpr size_t left_over_size = 8192;
  ASSERT_EQ(ftruncate(left_over, left_over_size), 0);
  void* content = mmap(nullptr, left_over_size, PROT_READ | PROT_WRITE, MAP_SHARED, left_over, 0);
  ASSERT_NE(content, MAP_FAILED);
  // Filled with ones so that old content shows: a probe that mapped this object would record its
  // first word as 0xffffffff, while a new object reads as zero.
  std::memset(content, 0xFF, left_over_size);
  munmap(content, left_over_size);
  close(left_over);

  const auto run = run_probe(probe, {.record = true});
  EXPECT_TRUE(ended_with_verdict(run, verdict));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_TRUE(errno_changed_only_by_calls(run));
  const recorded_call* pre_clean = run.find("parent", "shm_unlink");
  ASSERT_NE(pre_clean, nullptr);
  // The result 0 proves that the unlink found the object planted above, and that it was not merely
  // tried.
  EXPECT_EQ(pre_clean->number("result"), 0);
  const recorded_call* first_mapping = run.find("parent", "mmap");
  ASSERT_NE(first_mapping, nullptr);
  EXPECT_EQ(first_mapping->number("word"), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path("/dev/shm") / name.substr(1)));
}

// With SIGCHLD ignored the kernel keeps no zombie for the parent, so once the child has ended its
// wait fails with ECHILD. Each line names the call where that probe meets it.
const std::vector<sigchld_ignored_run>& sigchld_ignored_runs() {
  // The semaphore probe stops at its reap before its last unlink; the
  // timed one unlinks its name as soon as it has opened it.
  static const std::vector<sigchld_ignored_run> runs = {
      {"probe_sem_open", "FAIL sem_open: waitpid (errno={ECHILD})", true, true},
      {"probe_signalfd", "FAIL signalfd: waitpid (errno={ECHILD})"},
      {"probe_waitid", "FAIL waitid: waitid (errno={ECHILD})"},
      {"probe_epoll", "FAIL epoll: waitpid (errno={ECHILD})"},
      {"probe_poll", "FAIL poll: waitpid (errno={ECHILD})"},
      {"probe_sem_timedwait", "FAIL sem_timedwait: waitpid (errno={ECHILD})", true},
      // The peek by the child's process ID comes first.
      {"probe_pidfd", "FAIL pidfd: waitid peek (errno={ECHILD})"},
      {"probe_fd_passing", "FAIL fd_passing: waitpid (errno={ECHILD})"},
      {"probe_spawn", "FAIL spawn: waitpid (errno={ECHILD})"},
  };
  return runs;
}

// The pointer leads into a list that lasts as long as the program, and is null for a probe without
// an entry.
const sigchld_ignored_run* sigchld_ignored_run_of(const std::string& probe) {
  const auto& runs = sigchld_ignored_runs();
  const auto found = std::ranges::find(runs, probe, [](const auto& run) { return run.probe; });
  return found == runs.end() ? nullptr : &*found;
}

std::vector<std::string> all_probes() {
  std::vector<std::string> names;
  std::istringstream list(PROBE_NAMES);
  std::string name;
  while (std::getline(list, name, ',')) {
    names.push_back(name);
  }
  return names;
}

::testing::AssertionResult left_nothing_running(const run_result& run) {
  if (run.left_running) {
    return ::testing::AssertionFailure() << "left a process running after it ended";
  }
  return ::testing::AssertionSuccess();
}

bool stands_for(std::string_view pattern, std::string_view line) {
  constexpr std::string_view any_word = "0xNNNNNNNN";
  constexpr std::string_view hex_digits = "0123456789ABCDEF";
  constexpr std::string_view digits = "0123456789";
  // Both views are eaten from the front. "0xNNNNNNNN" takes exactly eight upper-case hex digits,
  // "=N" takes an equals sign and a decimal number of any length, and any other character stands
  // for itself. So "errno=N)" fits "errno=10)" and "errno=-1)", but not "errno=)".
  while (!pattern.empty()) {
    if (pattern.starts_with(any_word)) {
      if (line.size() < any_word.size() || !line.starts_with("0x") ||
          line.substr(2, 8).find_first_not_of(hex_digits) != std::string_view::npos) {
        return false;
      }
      pattern.remove_prefix(any_word.size());
      line.remove_prefix(any_word.size());
    } else if (pattern.starts_with("=N")) {
      if (!line.starts_with('=')) {
        return false;
      }
      line.remove_prefix(line.starts_with("=-") ? 2 : 1);
      // When the digits run to the end of the line the search finds nothing and returns its
      // largest value, which the minimum turns into the rest of the line.
      const auto number_length = std::min(line.find_first_not_of(digits), line.size());
      if (number_length == 0) {
        return false;
      }
      pattern.remove_prefix(2);
      line.remove_prefix(number_length);
    } else {
      if (line.empty() || line.front() != pattern.front()) {
        return false;
      }
      pattern.remove_prefix(1);
      line.remove_prefix(1);
    }
  }
  // The pattern is used up here, so text left in the line means that it does not fit.
  return line.empty();
}

std::optional<std::string> verdict_table_meaning(const std::string& line) {
  std::ifstream table(VERDICT_TABLE);
  if (!table) {
    throw std::runtime_error("cannot read the verdict table " VERDICT_TABLE);
  }
  std::string row;
  while (std::getline(table, row)) {
    const auto tab = row.find('\t');
    // A row is a pattern, a tab and its meaning; rows starting with "#" or without a tab are
    // passed over. The first row that fits decides, so a narrower pattern has to stand above a
    // wider one.
    if (!row.starts_with('#') && tab != std::string::npos &&
        stands_for(std::string_view(row).substr(0, tab), line)) {
      return row.substr(tab + 1);
    }
  }
  return std::nullopt;
}

const char* lasting(std::string text) {
  // A deque moves none of its strings as it grows.
  static std::deque<std::string> kept;
  // The pointer stays good for the rest of the run, and each call adds a string that is never
  // given back.
  return kept.emplace_back(std::move(text)).c_str();
}

std::vector<std::string> rules_of(std::initializer_list<const char*> faults) {
  return {faults.begin(), faults.end()};
}

run_result check_fault_case(const std::string& probe, const fault_case& fault) {
  const run_options options{.faults = rules_of(fault.faults),
                            .record = true,
                            .kill_leftovers = fault.child_waits_forever};
  auto run = run_probe(probe, options);
  // A case that expects the deviation's own line is not skipped but checked in full.
  if (stopped_by_deviation(probe, run) && fault.verdict != implementation().probe_lines.at(probe)) {
    // The lambda keeps a return inside the macro from leaving this function, which still has a
    // result to give back.
    [&] { SKIP_IF_STOPPED_BY_DEVIATION(probe, run); }();
    return run;
  }
  const recorded_call* stop = run.find("parent", fault.stop_function, fault.stop_nth);
  if (stop == nullptr) {
    ADD_FAILURE() << fault.stop_function << "#" << fault.stop_nth << " never called; exit status "
                  << run.exit_code << ", printed \"" << run.out << "\"";
    return run;
  }
  std::string verdict = fault.verdict;
  const std::string errno_token = "{errno}";
  // Filled in from the record of the stop call before the verdict goes further, because
  // with_platform_numbers would take "{errno}" for the name of a constant.
  if (const auto token = verdict.find(errno_token); token != std::string::npos) {
    verdict.replace(token, errno_token.size(), stop->field("errno"));
  }
  // A time the probe measured ends its line, and any number stands there.
  const std::string measured_token = "{ms}";
  if (verdict.ends_with(measured_token)) {
    const std::string prefix = verdict.substr(0, verdict.size() - measured_token.size());
    const auto digits = run.out.find_first_not_of("0123456789", prefix.size());
    // For a verdict ending in "after {ms}" and the output "after 312", the digits end at the line
    // break, and the expected line becomes "after 312". At least one digit is required, and
    // something after the last.
    if (run.out.starts_with(prefix) && digits > prefix.size() && digits != std::string::npos) {
      verdict = run.out.substr(0, digits);
    }
  }
  EXPECT_TRUE(ended_with_verdict(run, verdict));
  EXPECT_TRUE(applied_every_fault(run, options.faults));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_TRUE(errno_changed_only_by_calls(run));
  EXPECT_TRUE(left_nothing_running(run));
  EXPECT_TRUE(verdict_table_meaning(with_platform_numbers(verdict)).has_value())
      << "no verdict table row for " << verdict;
  const auto parent = run.calls_of("parent");
  if (parent.size() < 2) {
    ADD_FAILURE() << "the parent made " << parent.size() << " calls";
    return run;
  }
  // The parent's last call is expected to be its output, so the one before it must be the stop
  // call. The fields are compared as well, since a later call of the same function would otherwise
  // pass for it.
  const auto& before_verdict = parent[parent.size() - 2];
  EXPECT_EQ(before_verdict.function, stop->function) << "called after its stop call";
  EXPECT_EQ(before_verdict.fields, stop->fields) << "called after its stop call";
  return run;
}

run_result check_bounded_case(const std::string& probe, const bounded_case& bounded) {
  auto run = check_fault_case(probe, bounded.fault);
  // An implementation that stops the probe before this case has no time
  // of the case to judge.
  if (::testing::Test::IsSkipped()) {
    return run;
  }
  // The time covers the whole run, from before the fork until the program has been reaped and its
  // streams are done, not only the wait in question. The lower bound is included and the upper one
  // is not.
  EXPECT_GE(run.elapsed, bounded.at_least);
  EXPECT_LT(run.elapsed, bounded.at_most);
  return run;
}

run_result check_bounded_wait(const std::string& probe, const bounded_case& bounded) {
  const fault_case& fault = bounded.fault;
  const auto faults = rules_of(fault.faults);
  const run_options options{
      .faults = faults, .record = true, .kill_leftovers = fault.child_waits_forever};
  auto run = run_probe(probe, options);
  if (stopped_by_deviation(probe, run)) {
    [&] { SKIP_IF_STOPPED_BY_DEVIATION(probe, run); }();
    return run;
  }
  EXPECT_TRUE(ended_with_verdict(run, fault.verdict));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_TRUE(errno_changed_only_by_calls(run));
  if (fault.child_waits_forever) {
    // The held-back call is recorded only once made, and it never was.
    EXPECT_EQ(run.find("child", "_Exit"), nullptr) << "the child ended before the verdict";
  } else {
    EXPECT_TRUE(applied_every_fault(run, faults));
    EXPECT_TRUE(left_nothing_running(run));
  }
  EXPECT_GE(run.elapsed, bounded.at_least);
  EXPECT_LT(run.elapsed, bounded.at_most);

  const recorded_call* wait = run.find("parent", fault.stop_function, fault.stop_nth);
  if (wait == nullptr) {
    ADD_FAILURE() << fault.stop_function << "#" << fault.stop_nth << " never called";
    return run;
  }
  EXPECT_EQ(wait->number("nfds"), 1);
  // The record must agree with the rules given: a rule ending in "never-ready" has to show as
  // hidden=1 on the wait, and without one it has to be 0.
  const bool hidden = std::ranges::any_of(
      faults, [](const std::string& rule) { return rule.ends_with("never-ready"); });
  EXPECT_EQ(wait->number("hidden"), hidden ? 1 : 0);
  if (!std::string_view(fault.verdict).starts_with("PASS")) {
    // A verdict other than PASS must come from a wait that ran out, which returns 0 and not an
    // error.
    EXPECT_EQ(wait->number("result"), 0);
    auto parent = run.calls_of("parent");
    // Readings of the clock may come between the wait and the output, so they are taken out before
    // the wait is looked for in the last place but one.
    std::erase_if(parent,
                  [](const recorded_call& call) { return call.function == "clock_gettime"; });
    if (parent.size() < 2) {
      ADD_FAILURE() << "the parent made " << parent.size() << " calls besides clock readings";
      return run;
    }
    EXPECT_EQ(parent[parent.size() - 2].fields, wait->fields) << "called after the wait";
  }
  return run;
}
