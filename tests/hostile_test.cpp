// run-probes started as its users start it on the systems it is for, and
// under conditions meant to trip it: options after names, odd names, a link
// to it, a broken sleep or clock, a hostile umask, signals, an unsafe
// scratch folder, a process limit, a launcher that cannot run, no /proc,
// and signals ignored or pending from the start. Through all of them it
// must judge each probe by the probe alone, and report its own trouble as
// its own.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

#include "probe_runner.h"
#include "runner_test.h"

namespace {

using arguments = std::vector<std::string>;

// A run the runner refused or gave up: its message, exit 2 and no row.
::testing::AssertionResult runner_gave_up(const run_result& run, const std::string& message) {
  if (run.timed_out || run.exit_code != 2 || !rows_of(run.out).empty() ||
      run.err.find(message) == std::string::npos) {
    return ::testing::AssertionFailure()
           << "exit " << run.exit_code << ", timed out " << run.timed_out << ", wanted '" << message
           << "' on stderr:\n"
           << run.out << run.err;
  }
  return ::testing::AssertionSuccess();
}

void make_public(const std::filesystem::path& dir) {
  std::filesystem::permissions(
      dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
               std::filesystem::perms::others_exec);
}

void options_after_names(const shell& runner_shell) {
  const temp_dir dir;
  const auto junit = dir.path / "probes.xml";
  const auto run = run_runner(
      runner_shell, {"-d", STANDIN_DIR, "probe_passes", "--junit", junit.string(), "-t", "5"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const auto rows = rows_of(run.out);
  ASSERT_EQ(rows.size(), 1U) << run.out;
  EXPECT_EQ(rows[0].name, "probe_passes");
  EXPECT_TRUE(std::filesystem::exists(junit));
}

void name_like_an_option(const shell& runner_shell) {
  for (const auto& name_arguments : {arguments{"--", "-x"}, arguments{"probe_passes", "-x"}}) {
    arguments all = {"-d", STANDIN_DIR};
    all.insert(all.end(), name_arguments.begin(), name_arguments.end());
    const auto run = run_runner(runner_shell, all);
    EXPECT_TRUE(runner_gave_up(run, "usage: run-probes")) << name_arguments[0];
  }
}

// probe.passes would match probe_passes as a pattern.
void names_are_not_patterns(const shell& runner_shell) {
  const auto run =
      run_runner(runner_shell, {"-d", STANDIN_DIR, "-n", "2", "probe_passes", "probe.passes"});
  const auto lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 3U) << run.out;
  EXPECT_EQ(lines[lines.size() - 3], "probe_passes     2 runs: 2 PASS, 0 FAIL, 0 BROKEN");
  EXPECT_EQ(lines[lines.size() - 2], "probe.passes     2 runs: 0 PASS, 0 FAIL, 2 BROKEN");
}

// echo would take the \c as the end of its output.
void names_printed_as_they_are(const shell& runner_shell) {
  const auto run =
      run_runner(runner_shell, {"-d", STANDIN_DIR, "--tap", "probe_a\\c", "probe_passes"});
  const auto lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 4U) << run.out;
  EXPECT_EQ(lines[2], "not ok 1 - probe_a\\c");
  EXPECT_EQ(lines[3], "  ---");
  EXPECT_NE(run.out.find("\nok 2 - probe_passes\n"), std::string::npos) << run.out;
}

// A relative link to an absolute one: the probes are found beside the
// script itself.
void started_through_a_link(const shell& runner_shell) {
  const temp_dir dir;
  std::filesystem::create_directories(dir.path / "a");
  std::filesystem::create_directories(dir.path / "b");
  std::filesystem::create_symlink(RUNNER, dir.path / "b" / "run-probes");
  std::filesystem::create_symlink("../b/run-probes", dir.path / "a" / "run-probes");
  arguments command = runner_shell.command;
  command.insert(command.end(), {(dir.path / "a" / "run-probes").string(), "probe_eventfd"});
  const auto run = run_program(command, {.time_limit = std::chrono::seconds(20)},
                               shell_environment(runner_shell));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const auto rows = rows_of(run.out);
  ASSERT_EQ(rows.size(), 1U) << run.out;
  EXPECT_EQ(rows[0].detail, "PASS eventfd");
}

// A sleep that fails, or that returns at once, keeps no time limit: the
// runner must say so rather than call the timer probe (100 ms or more)
// hung.
void sleep_that_keeps_no_time(const shell& runner_shell) {
  for (const std::string status : {"1", "0"}) {
    const temp_dir dir;
    write_script(dir.path, "sleep", "exit " + status);
    const auto run = run_runner(runner_shell, {"probe_timerfd"}, {}, dir.path.string());
    EXPECT_TRUE(runner_gave_up(run, "no time limit can be kept")) << "sleep exits " << status;
  }
}

// A clock that runs backwards gives no negative time; one that fails is
// the runner's trouble.
void clock_that_misleads(const shell& runner_shell) {
  {
    const temp_dir dir;
    write_script(dir.path, "date",
                 "n=$(cat \"$0.count\" 2>/dev/null || echo 50)\n"
                 "echo $((n - 1)) >\"$0.count\"\n"
                 "echo \"${n}000000000\"");
    const auto run =
        run_runner(runner_shell, {"-d", STANDIN_DIR, "probe_passes"}, {}, dir.path.string());
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(rows_of(run.out).size(), 1U) << run.out;
    EXPECT_NE(run.out.find(" 0 ms  PASS passes"), std::string::npos) << run.out;
  }
  {
    const temp_dir dir;
    write_script(dir.path, "date",
                 "[ -e \"$0.used\" ] && exit 1\n: >\"$0.used\"\necho 1000000000000000000");
    const auto run =
        run_runner(runner_shell, {"-d", STANDIN_DIR, "probe_passes"}, {}, dir.path.string());
    EXPECT_TRUE(runner_gave_up(run, "clock"));
  }
}

// With -n the runner reads /proc/uptime itself rather than start date
// twice a run: a date that works once and then fails does not touch it.
void rounds_need_no_date(const shell& runner_shell) {
  const temp_dir dir;
  write_script(dir.path, "date",
               "[ -e \"$0.used\" ] && exit 1\n: >\"$0.used\"\necho 1000000000000000000");
  const auto run = run_runner(runner_shell, {"-d", STANDIN_DIR, "-n", "2", "probe_passes"}, {},
                              dir.path.string());
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(lines_of(run.out).back(), "2 passed, 0 failed") << run.out;
}

// The probes get the umask the runner was started with; the runner's own
// files do not depend on it. As root, run as nobody so that modes bind.
void hostile_umask(const shell& runner_shell) {
  for (const std::string mask : {"0777", "0277"}) {
    const temp_dir dir;
    make_public(dir.path);
    write_script(dir.path, "probe_umask",
                 "if [ \"$(umask)\" = " + mask +
                     " ]; then echo 'PASS umask'; else echo \"FAIL umask: umask=$(umask)\"; exit "
                     "1; fi");
    write_script(dir.path, "probe_failing", "echo 'FAIL failing: read (errno=5)'; exit 1");
    const auto run =
        run_runner(runner_shell, {"-d", dir.path.string(), "probe_umask", "probe_failing"},
                   {"TMPDIR=/tmp"}, "", with_umask(mask));
    const auto rows = rows_of(run.out);
    ASSERT_EQ(rows.size(), 2U) << mask << ":\n" << run.out << run.err;
    EXPECT_EQ(rows[0].detail, "PASS umask") << mask;
    EXPECT_EQ(rows[1].detail, "FAIL failing: read (errno=5)") << mask;
    EXPECT_EQ(lines_of(run.out).back(), "1 passed, 1 failed") << mask;
  }
}

// A scratch parent that others may write to and that is not sticky is
// refused; a sticky one, like /tmp, is fine.
void unsafe_scratch_parent(const shell& runner_shell) {
  for (const auto& [mode, refused] :
       {std::pair{0777, true}, std::pair{0775, true}, std::pair{01777, false}}) {
    const temp_dir dir;
    chmod(dir.path.c_str(), static_cast<mode_t>(mode));
    const auto run = run_runner(runner_shell, {"-d", STANDIN_DIR, "probe_passes"},
                                {"TMPDIR=" + dir.path.string()});
    if (refused) {
      EXPECT_TRUE(runner_gave_up(run, "not sticky")) << std::oct << mode;
    } else {
      EXPECT_EQ(run.exit_code, 0) << std::oct << mode << run.out << run.err;
    }
  }
}

// A folder left by a runner that was killed, under the name this one
// would take (its process ID, now this one's), is passed over and left as
// it is: the runner makes the next name, and removes only that.
void stale_scratch_folder(const shell& runner_shell) {
  const temp_dir dir;
  const arguments leave_a_folder = {"/bin/sh", "-c",
                                    "mkdir \"$TMPDIR/run-probes.$$.0\" && exec \"$@\"", "sh"};
  const auto run = run_runner(runner_shell, {"-d", STANDIN_DIR, "probe_passes"},
                              {"TMPDIR=" + dir.path.string()}, "", leave_a_folder);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(rows_of(run.out).size(), 1U) << run.out;
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"run-probes." + std::to_string(run.pid) + ".0"});
}

// With no process left to start, the runner can run nothing: it says so
// and shows no row.
void process_limit(const shell& runner_shell) {
  const temp_dir dir;
  chmod(dir.path.c_str(), 01777);
  arguments wrapper = as_nobody();
  wrapper.insert(wrapper.end(), {"/usr/bin/prlimit", "--nproc=1", "--"});
  const auto run = run_runner(runner_shell, {"-d", STANDIN_DIR, "probe_passes"},
                              {"TMPDIR=" + dir.path.string()}, "", wrapper);
  EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
  EXPECT_TRUE(rows_of(run.out).empty()) << run.out;
  EXPECT_NE(run.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

// Without a control group to hold its probes (an ordinary user's run, here
// nobody's), what left a probe's group is found by its place in the process
// tree: from ps, and from /proc itself where ps lists nothing.
void without_a_hold(const shell& runner_shell) {
  for (const bool with_ps : {true, false}) {
    const temp_dir dir;
    make_public(dir.path);
    const auto child_pid_file = dir.path / "child";
    std::ofstream(child_pid_file).close();
    std::filesystem::permissions(child_pid_file, std::filesystem::perms::all);
    if (!with_ps) {
      write_script(dir.path, "ps", "exit 127");
    }
    const auto run = run_runner(runner_shell, {"-d", STANDIN_DIR, "probe_leaves_session"},
                                {"STANDIN_CHILD_PID=" + child_pid_file.string(), "TMPDIR=/tmp"},
                                with_ps ? "" : dir.path.string(), as_nobody());
    const auto rows = rows_of(run.out);
    ASSERT_EQ(rows.size(), 1U) << "with ps " << with_ps << ":\n" << run.out << run.err;
    EXPECT_EQ(rows[0].detail, "left processes running after: PASS leaves_session")
        << "with ps " << with_ps;
    pid_t child = 0;
    std::ifstream(child_pid_file) >> child;
    ASSERT_GT(child, 0) << "with ps " << with_ps;
    EXPECT_TRUE(ends_soon(child)) << "with ps " << with_ps << ": the grandchild " << child
                                  << " in a session of its own still runs";
  }
}

// A launcher whose command cannot be run is the runner's trouble, found
// before any probe runs: not on PATH, no such file, a file that is not
// executable, a folder, a shell builtin (setsid and exec start programs
// only) and a word like an option.
void launcher_that_cannot_run(const shell& runner_shell) {
  const std::string not_executable = std::string(STANDIN_DIR) + "/probe_not_executable";
  for (const auto& launcher :
       std::vector<std::string>{"no_such_launcher -L /usr", "/nonexistent/qemu", not_executable,
                                "/", "cd /", "-L /usr"}) {
    const auto run =
        run_runner(runner_shell, {"-d", STANDIN_DIR, "--launcher", launcher, "probe_passes"});
    EXPECT_TRUE(runner_gave_up(run, "cannot run the launcher")) << launcher;
  }
}

// Without /proc, and with no ps that lists processes there, process trees
// cannot be seen, nor the signals the probes start with ignored: the runner
// says each once, not once a probe, and goes on.
// Each probe's group is still killed, and without setsid the hung probe
// itself; the clock, which reads /proc/uptime with -n, does without it.
// One variant, by name, a test of its own: each waits out time limits.
void without_proc(const shell& runner_shell, const std::string& only) {
  const arguments without_proc_mounted = {"/usr/bin/unshare",
                                          "-m",
                                          "--propagation",
                                          "private",
                                          "/bin/sh",
                                          "-c",
                                          "mount -t tmpfs tmpfs /proc && exec \"$@\"",
                                          "sh"};
  arguments can_mount = without_proc_mounted;
  can_mount.emplace_back("/bin/true");
  if (run_program(can_mount, {.time_limit = std::chrono::seconds(5)}).exit_code != 0) {
    GTEST_SKIP() << "cannot mount over /proc in a mount namespace of its own";
  }
  struct variant {
    std::string name;
    std::vector<std::string> failing_tools;
    arguments runner_arguments;
    std::vector<std::string> details;
    std::string count;
    std::string killed;
  };
  const variant variants[] = {
      {"the PATH's ps",
       {},
       {"-t", "1", "probe_leaves_child", "probe_passes", "probe_hangs"},
       {"left processes running after: PASS leaves_child", "PASS passes", "hung: killed after 1 s"},
       "1 passed, 0 failed, 2 broken",
       "with its process group alone"},
      {"no ps",
       {"ps"},
       {"-t", "1", "probe_leaves_child", "probe_passes", "probe_hangs"},
       {"left processes running after: PASS leaves_child", "PASS passes", "hung: killed after 1 s"},
       "1 passed, 0 failed, 2 broken",
       "with its process group alone"},
      {"no ps, no setsid",
       {"ps", "setsid"},
       {"-t", "1", "probe_hangs", "probe_passes"},
       {"hung: killed after 1 s", "PASS passes"},
       "1 passed, 0 failed, 1 broken",
       "killed alone"},
      {"rounds",
       {"ps"},
       {"-n", "2", "probe_passes", "probe_failing_step"},
       {"FAIL failing_step: read first (errno=-11)", "FAIL failing_step: read first (errno=-11)"},
       "2 passed, 2 failed",
       "with its process group alone"},
  };
  bool ran = false;
  for (const auto& [name, failing_tools, runner_arguments, details, count, killed] : variants) {
    if (name != only) {
      continue;
    }
    ran = true;
    const temp_dir dir;
    for (const auto& tool : failing_tools) {
      write_script(dir.path, tool, "exit 127");
    }
    const auto child_pid_file = dir.path / "child";
    arguments all = {"-d", STANDIN_DIR};
    all.insert(all.end(), runner_arguments.begin(), runner_arguments.end());
    const auto run =
        run_runner(runner_shell, all, {"STANDIN_CHILD_PID=" + child_pid_file.string()},
                   failing_tools.empty() ? "" : dir.path.string(), without_proc_mounted);
    EXPECT_FALSE(run.timed_out) << name;
    EXPECT_EQ(run.exit_code, 1) << name << ":\n" << run.out << run.err;
    const auto rows = rows_of(run.out);
    ASSERT_EQ(rows.size(), details.size()) << name << ":\n" << run.out << run.err;
    for (size_t index = 0; index < rows.size(); ++index) {
      EXPECT_EQ(rows[index].detail, details[index]) << name;
    }
    EXPECT_EQ(lines_of(run.out).back(), count) << name;
    const auto messages = lines_of(run.err);
    ASSERT_EQ(messages.size(), 2U) << name << ":\n" << run.err;
    EXPECT_TRUE(messages[0].starts_with("run-probes: process trees cannot be seen")) << messages[0];
    EXPECT_NE(messages[0].find(killed), std::string::npos) << messages[0];
    EXPECT_TRUE(messages[1].starts_with("run-probes: cannot read /proc/self/status"))
        << messages[1];
    // The hung probe's child is in its group, which is killed; without
    // setsid it cannot be found.
    if (!std::ranges::count(failing_tools, "setsid") && runner_arguments.back() == "probe_hangs") {
      pid_t child = 0;
      std::ifstream(child_pid_file) >> child;
      ASSERT_GT(child, 0) << name;
      EXPECT_TRUE(ends_soon(child))
          << name << ": the hung probe's child " << child << " still runs";
    }
  }
  EXPECT_TRUE(ran) << "no variant called " << only;
}

struct hostile_case {
  std::string name;
  bool needs_root;
  std::function<void(const shell&)> check;

  friend void PrintTo(const hostile_case& self, std::ostream* out) { *out << self.name; }
  friend void PrintTo(const hostile_case* self, std::ostream* out) { *out << self->name; }
};

// Every signal that ends the runner removes its scratch folder and the
// running probe's tree, and the runner then ends by that signal.
std::function<void(const shell&)> ended_by(int signal_number) {
  return [signal_number](const shell& runner_shell) {
    const temp_dir dir;
    const auto scratch_parent = dir.path / "scratch";
    std::filesystem::create_directory(scratch_parent);
    const auto child_pid_file = dir.path / "child";
    std::ofstream(child_pid_file).close();
    const run_options options{
        .time_limit = std::chrono::seconds(20),
        .kill_leftovers = false,
        .while_running =
            [&](pid_t runner, const std::filesystem::path& /*record*/) {
              wait_until_written(child_pid_file);
              kill(runner, signal_number);
            },
    };
    const auto run = run_runner(
        runner_shell, {"-d", STANDIN_DIR, "-t", "30", "probe_hangs"},
        {"STANDIN_CHILD_PID=" + child_pid_file.string(), "TMPDIR=" + scratch_parent.string()}, "",
        {}, options);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.signal, signal_number) << "exit " << run.exit_code << run.err;
    EXPECT_TRUE(std::filesystem::is_empty(scratch_parent)) << "the scratch folder is left";
    pid_t child = 0;
    std::ifstream(child_pid_file) >> child;
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ends_soon(child)) << "the probe's child " << child << " still runs";
  };
}

const hostile_case hostile_cases[] = {
    {"OptionsAfterNames", false, options_after_names},
    {"NameLikeAnOption", false, name_like_an_option},
    {"NamesAreNotPatterns", false, names_are_not_patterns},
    {"NamesPrintedAsTheyAre", false, names_printed_as_they_are},
    {"StartedThroughALink", false, started_through_a_link},
    {"SleepThatKeepsNoTime", false, sleep_that_keeps_no_time},
    {"ClockThatMisleads", false, clock_that_misleads},
    {"RoundsNeedNoDate", false, rounds_need_no_date},
    {"HostileUmask", false, hostile_umask},
    {"UnsafeScratchParent", false, unsafe_scratch_parent},
    {"StaleScratchFolder", false, stale_scratch_folder},
    {"ProcessLimit", true, process_limit},
    {"WithoutAHold", true, without_a_hold},
    {"LauncherThatCannotRun", false, launcher_that_cannot_run},
    {"WithoutProcThePathsPs", true, [](const shell& it) { without_proc(it, "the PATH's ps"); }},
    {"WithoutProcNoPs", true, [](const shell& it) { without_proc(it, "no ps"); }},
    {"WithoutProcNoPsNoSetsid", true,
     [](const shell& it) { without_proc(it, "no ps, no setsid"); }},
    {"WithoutProcRounds", true, [](const shell& it) { without_proc(it, "rounds"); }},
    {"EndedByHup", false, ended_by(SIGHUP)},
    {"EndedByInt", false, ended_by(SIGINT)},
    {"EndedByPipe", false, ended_by(SIGPIPE)},
    {"EndedByAlrm", false, ended_by(SIGALRM)},
    {"EndedByTerm", false, ended_by(SIGTERM)},
    {"EndedByUsr1", false, ended_by(SIGUSR1)},
    {"EndedByUsr2", false, ended_by(SIGUSR2)},
};

class Hostile : public ::testing::TestWithParam<std::tuple<const shell*, const hostile_case*>> {};

TEST_P(Hostile, RunnerJudgesOnlyTheProbes) {
  const auto& runner_shell = *std::get<0>(GetParam());
  const auto& hostile = *std::get<1>(GetParam());
  if (!unpacked(runner_shell)) {
    GTEST_SKIP() << "this busybox flavour was not unpacked at configure time";
  }
  if (hostile.needs_root && !is_root()) {
    GTEST_SKIP() << "needs root";
  }
  hostile.check(runner_shell);
}

// dash, and busybox with nothing but its applets.
INSTANTIATE_TEST_SUITE_P(Starts, Hostile,
                         ::testing::Combine(::testing::Values(&shells[0], &shells[2]),
                                            ::testing::ValuesIn(rows_of_table(hostile_cases))),
                         [](const auto& info) {
                           return std::get<0>(info.param)->name + "_" +
                                  std::get<1>(info.param)->name;
                         });

// The signal state the runner was started with, against the real probes on
// this sound machine. What reaches a probe depends on the shell: bash gives
// its children the SIGCHLD ignored it was started with, dash and busybox
// catch SIGCHLD themselves and so give them the default; dash unblocks every
// signal as it starts, so that a pending SIGUSR1 ends it at once, where bash
// and busybox keep it blocked and pending in the runner alone.
enum class inherited_outcome {
  all_pass,        // every probe passes, and nothing is said
  reapers_broken,  // a line, then the probes that reap a child BROKEN by it
  ended_by_signal  // the runner ends by the pending signal before any row
};

struct inherited_case {
  std::string name;
  std::vector<int> ignored;
  std::vector<int> pending;
  arguments runner_arguments;
  // By shell; a shell not named here expects all_pass.
  std::map<std::string, inherited_outcome> outcomes;

  friend void PrintTo(const inherited_case& self, std::ostream* out) { *out << self.name; }
  friend void PrintTo(const inherited_case* self, std::ostream* out) { *out << self->name; }
};

const std::map<std::string, inherited_outcome> bash_passes_sigchld_on = {
    {"bash", inherited_outcome::reapers_broken}};

const inherited_case inherited_cases[] = {
    {"SoundStart", {}, {}, {}, {}},
    {"ChldIgnored", {SIGCHLD}, {}, {}, bash_passes_sigchld_on},
    {"ChldIgnoredTap", {SIGCHLD}, {}, {"--tap"}, bash_passes_sigchld_on},
    // No probe that reaps a child runs, so there is nothing to say.
    {"ChldIgnoredNoReaper", {SIGCHLD}, {}, {"probe_eventfd", "probe_timerfd"}, {}},
    // The signal probe blocks it, and Linux keeps a blocked signal pending
    // even while it is ignored.
    {"Usr1Ignored", {SIGUSR1}, {}, {}, {}},
    // A forked probe starts with nothing pending: the child's own signal is
    // the one it reads.
    {"Usr1Pending", {}, {SIGUSR1}, {}, {{"dash", inherited_outcome::ended_by_signal}}},
};

// The rows of TAP output, as the plain rows are read.
std::vector<row> tap_rows(const std::string& text) {
  std::vector<row> rows;
  const auto lines = lines_of(text);
  for (size_t index = 0; index + 5 < lines.size(); ++index) {
    const auto test = tap_test_line(lines[index]);
    const auto verdict_class = between(lines[index + 2], "  class: ");
    const auto verdict = between(lines[index + 3], "  verdict: '", "'");
    const auto exit_status = between(lines[index + 4], "  exit_status: '", "'");
    if (test && verdict_class && verdict && exit_status) {
      rows.push_back({test->name, *verdict_class, *exit_status, *verdict});
    }
  }
  return rows;
}

// The probes that reap a child, and the step that finds it reaped for them.
const std::map<std::string, std::string> reaping_steps = {
    {"probe_sem_open", "waitpid"},  {"probe_signalfd", "waitpid"},
    {"probe_waitid", "waitid"},     {"probe_epoll", "waitpid"},
    {"probe_poll", "waitpid"},      {"probe_sem_timedwait", "waitpid"},
    {"probe_pidfd", "waitid peek"},
};

bool reaps_a_child(const std::string& probe) { return reaping_steps.contains(probe); }

// What a probe that reaps a child prints when its child was reaped for it.
std::string reap_failure(const std::string& probe) {
  const auto tag = probe.substr(std::strlen("probe_"));
  return with_platform_numbers("FAIL " + tag + ": " + reaping_steps.at(probe) +
                               " (errno={ECHILD})");
}

const shell bash_shell = {"bash", std::string(BASH).empty() ? arguments{} : arguments{BASH}, ""};

class HostileRealProbes
    : public ::testing::TestWithParam<std::tuple<const shell*, const inherited_case*>> {};

TEST_P(HostileRealProbes, InheritedSignalStateFalsifiesNoVerdict) {
  const auto& runner_shell = *std::get<0>(GetParam());
  const auto& inherited = *std::get<1>(GetParam());
  if (!unpacked(runner_shell)) {
    GTEST_SKIP() << "this shell is not there";
  }
  const auto found = inherited.outcomes.find(runner_shell.name);
  const auto outcome =
      found == inherited.outcomes.end() ? inherited_outcome::all_pass : found->second;
  const bool tap = std::ranges::count(inherited.runner_arguments, "--tap") > 0;
  arguments probes;
  std::ranges::copy_if(inherited.runner_arguments, std::back_inserter(probes),
                       [](const std::string& word) { return word.starts_with("probe_"); });
  if (probes.empty()) {
    probes = all_probes();
  }

  const run_options options{.time_limit = std::chrono::seconds(60),
                            .kill_leftovers = true,
                            .ignored_at_start = inherited.ignored,
                            .pending_at_start = inherited.pending};
  const auto run = run_runner(runner_shell, inherited.runner_arguments, {}, "", {}, options);
  ASSERT_FALSE(run.timed_out);
  const auto rows = tap ? tap_rows(run.out) : rows_of(run.out);

  if (outcome == inherited_outcome::ended_by_signal) {
    EXPECT_EQ(run.signal, inherited.pending.front()) << run.out << run.err;
    EXPECT_TRUE(rows.empty()) << run.out;
    return;
  }
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(rows.size(), probes.size()) << run.out;
  const bool marked = outcome == inherited_outcome::reapers_broken;
  size_t broken = 0;
  for (size_t index = 0; index < rows.size(); ++index) {
    const auto& probe = probes[index];
    EXPECT_EQ(rows[index].name, probe);
    if (marked && reaps_a_child(probe)) {
      ++broken;
      EXPECT_EQ(rows[index].verdict_class, "BROKEN") << probe;
      EXPECT_EQ(rows[index].exit_status, "1") << probe;
      EXPECT_EQ(rows[index].detail, "started with SIGCHLD ignored: " + reap_failure(probe));
    } else {
      EXPECT_EQ(rows[index].verdict_class, "PASS") << probe << ": " << rows[index].detail;
      EXPECT_EQ(rows[index].detail, "PASS " + probe.substr(std::strlen("probe_")));
    }
  }

  // The state is told once, before the first row: a TAP comment in TAP.
  const auto lines = lines_of(run.out);
  const std::string notice = std::string(tap ? "# " : "") + "started with SIGCHLD ignored, ";
  const auto told = std::ranges::find_if(
      lines, [&](const std::string& line) { return line.starts_with(notice); });
  EXPECT_EQ(std::ranges::count_if(
                lines, [&](const std::string& line) { return line.starts_with(notice); }),
            marked ? 1 : 0)
      << run.out;
  if (marked && told != lines.end()) {
    const auto first = std::ranges::find_if(lines, [&](const std::string& line) {
      return tap ? line.starts_with("ok ") || line.starts_with("not ok ") : !rows_of(line).empty();
    });
    EXPECT_LT(told, first) << run.out;
  }
  if (tap) {
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines[0], "TAP version 13");
    EXPECT_EQ(lines[1], "1.." + std::to_string(probes.size()));
  }
  const auto passed = std::to_string(probes.size() - broken);
  EXPECT_EQ(lines.back(), std::string(tap ? "# " : "") + passed + " passed, 0 failed" +
                              (broken > 0 ? ", " + std::to_string(broken) + " broken" : ""));
  EXPECT_EQ(run.exit_code, broken > 0 ? 1 : 0);
}

// dash, busybox with nothing but its applets, and bash.
INSTANTIATE_TEST_SUITE_P(Inherited, HostileRealProbes,
                         ::testing::Combine(::testing::Values(&shells[0], &shells[2], &bash_shell),
                                            ::testing::ValuesIn(rows_of_table(inherited_cases))),
                         [](const auto& info) {
                           return std::get<0>(info.param)->name + "_" +
                                  std::get<1>(info.param)->name;
                         });

}  // namespace
