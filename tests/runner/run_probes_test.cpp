// run-probes against stand-ins that misbehave in every way the runner must
// catch, and against the real probes.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "harness.h"
#include "runner_harness.h"

namespace {

class RunProbes : public ::testing::Test {
 protected:
  static run_result run(const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment = {},
                        bool kill_leftovers = true) {
    return run_runner(arguments, environment, "", {},
                      {.time_limit = std::chrono::seconds(60), .kill_leftovers = kill_leftovers});
  }

  // A probe that is the real one with the shim making it fail.
  static void write_failing_probe(const std::filesystem::path& dir, const std::string& probe,
                                  const std::string& faults) {
    const auto path = dir / probe;
    std::ofstream(path) << "#!/bin/sh\nLD_PRELOAD='" << FAULT_SHIM << "' PROBE_SHIM_FAULTS='"
                        << faults << "' exec '" << probe_path(probe) << "'\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
};

TEST_F(RunProbes, PassesTheRealProbesOnThisMachine) {
  const auto result = run({});
  ASSERT_FALSE(result.timed_out);
  const auto deviating = implementation().probe_lines.size();
  EXPECT_EQ(result.exit_code, deviating == 0 ? 0 : 1) << result.out << result.err;
  const auto rows = rows_of(result.out);
  ASSERT_EQ(rows.size(), all_probes().size()) << result.out;
  const auto probes = all_probes();
  for (size_t index = 0; index < rows.size(); ++index) {
    const auto& probe = probes[index];
    const bool passes = !implementation().probe_lines.contains(probe);
    EXPECT_EQ(rows[index].name, probe);
    EXPECT_EQ(rows[index].verdict_class, passes ? "PASS" : "FAIL");
    EXPECT_EQ(rows[index].exit_status, passes ? "0" : "1");
    EXPECT_EQ(rows[index].detail, line_when_sound(probe));
  }
  const auto lines = lines_of(result.out);
  EXPECT_EQ(lines.back(), std::to_string(rows.size() - deviating) + " passed, " +
                              std::to_string(deviating) + " failed");
  EXPECT_EQ(result.err, "");
}

TEST_F(RunProbes, TakesTheRealProbesFailLinesAsFail) {
  const temp_dir dir;
  write_failing_probe(dir.path, "probe_timerfd", "read#1+=fail:EAGAIN;nanosleep#1+=fail:EINTR");
  write_failing_probe(dir.path, "probe_eventfd", "read=value:41");
  write_failing_probe(dir.path, "probe_sem_open", "sem_unlink=fail:EACCES");
  const auto result =
      run({"-d", dir.path.string(), "probe_timerfd", "probe_eventfd", "probe_sem_open"});
  EXPECT_EQ(result.exit_code, 1);
  const auto rows = rows_of(result.out);
  ASSERT_EQ(rows.size(), 3U) << result.out;
  EXPECT_EQ(rows[0].detail, "FAIL timerfd: timeout waiting for expiration");
  EXPECT_EQ(rows[1].detail, "FAIL eventfd: first read=41");
  EXPECT_EQ(rows[2].detail,
            with_platform_numbers("FAIL sem_open: sem_unlink pre-clean (errno={EACCES})"));
  for (const auto& one : rows) {
    EXPECT_EQ(one.verdict_class, "FAIL") << one.name;
    EXPECT_EQ(one.exit_status, "1") << one.name;
  }
  EXPECT_EQ(lines_of(result.out).back(), "0 passed, 3 failed");
}

struct standin_case {
  std::string probe;
  std::string verdict_class;
  std::string exit_status;
  std::string detail;  // "{dir}" stands for the stand-ins' folder
  // A stand-in launcher, found on PATH, that each probe runs after.
  std::string launcher{};
  // Only a runner that holds its probes in a control group can tell.
  bool needs_hold = false;

  [[nodiscard]] std::string name() const {
    return launcher.empty() ? probe : probe + "_through_" + launcher;
  }
  friend void PrintTo(const standin_case& self, std::ostream* out) { *out << self.name(); }
  friend void PrintTo(const standin_case* self, std::ostream* out) { *out << self->name(); }
};

class RunProbesJudges : public ::testing::TestWithParam<const standin_case*> {};

// clang-format off
const standin_case standin_cases[] = {
    {"probe_passes", "PASS", "0", "PASS passes"},
    {"probe_failing_step", "FAIL", "1", "FAIL failing_step: read first (errno=-11)"},
    {"probe_value_report", "FAIL", "1", "FAIL value_report: observed=0x0000BEEF"},
    {"probe_hyphen_report", "FAIL", "1", "FAIL hyphen_report: accepted not non-blocking flags=0x00000002"},
    {"probe_hangs", "BROKEN", "137", "hung: killed after 1 s"},
    {"probe_signaled", "BROKEN", "137", "ended by signal 9"},
    {"probe_silent", "BROKEN", "1", "no line"},
    {"probe_two_lines", "BROKEN", "1", "more than one line: FAIL two_lines: read (errno=5)"},
    {"probe_garbage", "BROKEN", "1", "line fits no verdict form: everything is fine"},
    {"probe_wrong_tag", "BROKEN", "0", "line fits no verdict form: PASS sem_open"},
    {"probe_no_newline", "BROKEN", "0", "line without newline: PASS no_newline"},
    {"probe_pass_exit1", "BROKEN", "1", "exit status 1 after: PASS pass_exit1"},
    {"probe_fail_exit0", "BROKEN", "0", "exit status 0 after: FAIL fail_exit0: close (errno=9)"},
    // An exit status above 128 is an exit status, not a signal.
    {"probe_exits_130", "BROKEN", "130", "exit status 130 after: FAIL exits_130: read (errno=5)"},
    {"probe_stderr", "BROKEN", "0", "output on standard error: warning: something; printed: PASS stderr"},
    {"probe_escapes", "BROKEN", "1", "line fits no verdict form: FAIL escapes: <b>&\"quoted\" 'single' ?[2J (errno=1)"},
    {"probe_leaves_child", "BROKEN", "0", "left processes running after: PASS leaves_child"},
    {"probe_leaves_chain", "BROKEN", "0", "left processes running after: PASS leaves_chain"},
    {"probe_leaves_session", "BROKEN", "0", "left processes running after: PASS leaves_session"},
    {"probe_leaves_orphan_session", "BROKEN", "0", "left processes running after: PASS leaves_orphan_session", "", true},
    {"probe_not_executable", "BROKEN", "-", "not executable: {dir}/probe_not_executable"},
    {"probe_eventfd", "BROKEN", "-", "not found: {dir}/probe_eventfd"},
    {"probe_passes", "PASS", "0", "PASS passes", "launcher_records"},
    // What goes to standard error under a launcher is the launcher's own,
    // shown under the row.
    {"probe_stderr", "PASS", "0", "PASS stderr", "launcher_records"},
    {"probe_failing_step", "FAIL", "1", "FAIL failing_step: read first (errno=-11)", "launcher_records"},
    {"probe_passes", "BROKEN", "137", "hung: killed after 1 s", "launcher_hangs"},
    {"probe_passes", "BROKEN", "0", "left processes running after: PASS passes", "launcher_leaves_child"},
    {"probe_not_executable", "BROKEN", "-", "not executable: {dir}/probe_not_executable", "launcher_records"},
    {"probe_eventfd", "BROKEN", "-", "not found: {dir}/probe_eventfd", "launcher_records"},
};
// clang-format on

// Each stand-in gets its class and its reason, and only a pass lets the
// runner end with 0. Whatever a stand-in started and named in
// STANDIN_CHILD_PID is gone once the runner has ended: a hung probe's child,
// a child left running, a grandchild in a session of its own whose parent
// still ran, and a chain of processes that each start the next. A launcher
// is the probe's as much as what it runs: a hung one is killed with its
// child, and one that leaves a child behind breaks the run.
TEST_P(RunProbesJudges, ClassifiesTheRun) {
  const auto& standin = *GetParam();
  if (standin.needs_hold && !hold_parent()) {
    GTEST_SKIP() << "no control group hierarchy that this user may write to";
  }
  std::vector<std::string> arguments = {"-d", STANDIN_DIR, "-t", "1", standin.probe};
  if (!standin.launcher.empty()) {
    arguments.insert(arguments.end(), {"--launcher", standin.launcher});
  }
  const temp_dir dir;
  const auto child_pid_file = dir.path / "child";
  const auto result = run_runner(arguments, {"STANDIN_CHILD_PID=" + child_pid_file.string()},
                                 standin.launcher.empty() ? "" : STANDIN_DIR, {},
                                 {.time_limit = std::chrono::seconds(30)});
  ASSERT_FALSE(result.timed_out);
  EXPECT_FALSE(result.left_running) << "the runner left processes of its own group";
  pid_t child = 0;
  std::ifstream(child_pid_file) >> child;
  if (child > 0) {
    EXPECT_TRUE(ends_soon(child)) << child << " still runs";
    // A chain would have started a new link by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pid_t last = 0;
    std::ifstream(child_pid_file) >> last;
    EXPECT_EQ(last, child) << "the chain goes on";
  }

  std::string detail = standin.detail;
  if (const auto token = detail.find("{dir}"); token != std::string::npos) {
    detail.replace(token, std::strlen("{dir}"), STANDIN_DIR);
  }
  const auto rows = rows_of(result.out);
  ASSERT_EQ(rows.size(), 1U) << result.out;
  EXPECT_EQ(rows[0].name, standin.probe);
  EXPECT_EQ(rows[0].verdict_class, standin.verdict_class);
  EXPECT_EQ(rows[0].exit_status, standin.exit_status);
  EXPECT_EQ(rows[0].detail, detail);
  const std::string count = standin.verdict_class == "PASS"   ? "1 passed, 0 failed"
                            : standin.verdict_class == "FAIL" ? "0 passed, 1 failed"
                                                              : "0 passed, 0 failed, 1 broken";
  EXPECT_EQ(lines_of(result.out).back(), count);
  EXPECT_EQ(result.exit_code, standin.verdict_class == "PASS" ? 0 : 1);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(hold_removed(result.pid));
}

INSTANTIATE_TEST_SUITE_P(Standins, RunProbesJudges,
                         ::testing::ValuesIn(rows_of_table(standin_cases)),
                         [](const auto& info) { return info.param->name(); });

// Each probe runs as the launcher's words, split on blanks and never taken
// as patterns, and then the probe's path; a name with a / is that path.
TEST_F(RunProbes, RunsEachProbeAfterTheLauncher) {
  const temp_dir dir;
  const auto record = dir.path / "record";
  const std::string launcher = std::string(STANDIN_DIR) + "/launcher_records";
  const std::string named_by_path = std::string(STANDIN_DIR) + "/probe_failing_step";
  const auto result = run({"-d", STANDIN_DIR, "--launcher", " " + launcher + "  -L\t/usr/x *  ",
                           "probe_passes", named_by_path},
                          {"STANDIN_LAUNCHER_RECORD=" + record.string()});
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  const auto rows = rows_of(result.out);
  ASSERT_EQ(rows.size(), 2U) << result.out << result.err;
  EXPECT_EQ(rows[0].name, "probe_passes");
  EXPECT_EQ(rows[0].detail, "PASS passes");
  EXPECT_EQ(rows[1].name, named_by_path);
  EXPECT_EQ(rows[1].verdict_class, "FAIL");
  EXPECT_EQ(rows[1].detail, "FAIL failing_step: read first (errno=-11)");
  std::ifstream in(record);
  const std::string recorded{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(recorded, "[-L][/usr/x][*][" + std::string(STANDIN_DIR) +
                          "/probe_passes]\n[-L][/usr/x][*][" + named_by_path + "]\n");
  EXPECT_EQ(result.err, "");
}

// A hung probe is killed with everything it started, and the runner goes on
// to the next probe.
TEST_F(RunProbes, KillsAHungProbeWithItsChildren) {
  const temp_dir dir;
  const auto child_pid_file = dir.path / "child";
  const auto result = run({"-d", STANDIN_DIR, "-t", "1", "probe_hangs", "probe_passes"},
                          {"STANDIN_CHILD_PID=" + child_pid_file.string()},
                          /*kill_leftovers=*/false);
  const auto rows = rows_of(result.out);
  ASSERT_EQ(rows.size(), 2U) << result.out;
  EXPECT_EQ(rows[0].detail, "hung: killed after 1 s");
  EXPECT_EQ(rows[1].verdict_class, "PASS");
  pid_t child = 0;
  std::ifstream(child_pid_file) >> child;
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ends_soon(child)) << "the hung probe's child " << child << " still runs";
}

// Stopped, the runner takes the probe it is running down with it.
TEST_F(RunProbes, StopsItsProbeWhenStopped) {
  const auto [result, child] =
      run_runner_until(SIGTERM, {"-d", STANDIN_DIR, "-t", "30", "probe_hangs"});
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, SIGTERM) << "exit " << result.exit_code;
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ends_soon(child)) << "the stopped runner's probe child " << child << " still runs";
  EXPECT_TRUE(hold_removed(result.pid));
}

// What one probe left in the control group is gone before the next
// starts, and is not held against it.
TEST_F(RunProbes, EmptiesTheHoldBetweenRuns) {
  if (!hold_parent()) {
    GTEST_SKIP() << "no control group hierarchy that this user may write to";
  }
  const auto result =
      run({"-d", STANDIN_DIR, "-t", "5", "probe_leaves_orphan_session", "probe_passes"});
  const auto rows = rows_of(result.out);
  ASSERT_EQ(rows.size(), 2U) << result.out;
  EXPECT_EQ(rows[0].detail, "left processes running after: PASS leaves_orphan_session");
  EXPECT_EQ(rows[1].verdict_class, "PASS") << rows[1].detail;
  EXPECT_TRUE(hold_removed(result.pid));
}

// A hold left by a runner that was killed, under the name this one takes
// (its process ID, now this one's), is empty once the killed runner's
// processes are gone: the runner makes it its own, so that what a probe
// leaves in a session of its own is still found, and removes it at its end.
TEST_F(RunProbes, TakesOverAnEmptyHoldOfItsName) {
  const auto parent = hold_parent();
  if (!parent) {
    GTEST_SKIP() << "no control group hierarchy that this user may write to";
  }
  const std::vector<std::string> leave_a_hold = {
      "/bin/sh", "-c", "mkdir \"$0/run-probes.$$\" && exec \"$@\"", parent->string()};
  const auto result = run_runner({"-d", STANDIN_DIR, "-t", "5", "probe_leaves_orphan_session"}, {},
                                 "", leave_a_hold);
  // Judged before the group is removed here, whatever the runner did.
  const auto removed = hold_removed(result.pid);
  std::error_code error;
  std::filesystem::remove(*parent / ("run-probes." + std::to_string(result.pid)), error);
  const auto rows = rows_of(result.out);
  ASSERT_EQ(rows.size(), 1U) << result.out << result.err;
  EXPECT_EQ(rows[0].detail, "left processes running after: PASS leaves_orphan_session");
  EXPECT_TRUE(removed);
}

// The hold's list names a process the runner cannot see as 0: one reaped
// while the list is read, and, which this test can make at will, one
// outside the runner's PID namespace. Such a process is neither the
// probe's leftover nor something to kill: kill 0 is the runner's own
// group. A real leftover beside it is still found and killed, and the
// next probe still passes.
TEST_F(RunProbes, PassesOverWhatItsHoldListsAsZero) {
  const auto parent = hold_parent();
  if (!parent || !is_root()) {
    GTEST_SKIP() << "needs a control group hierarchy and a PID namespace that this user may make";
  }
  if (run_program({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/true"}, {})
          .exit_code != 0) {
    GTEST_SKIP() << "no PID namespace can be made here";
  }
  const temp_dir dir;
  const auto ready = dir.path / "ready";
  write_script(dir.path, "probe_waits_then_leaves",
               "waited=0\n"
               "while [ ! -e \"$STANDIN_READY\" ] && [ \"$waited\" -lt 100 ]; do\n"
               "  sleep 0.05; waited=$((waited + 1))\n"
               "done\n"
               "(setsid sleep 1000 </dev/null >/dev/null 2>&1 &)\n"
               "echo \"PASS waits_then_leaves\"");
  // The runner's home group is one of this test's own, so that its hold is
  // the only one there.
  const auto home = *parent / ("runner-test-stranger." + std::to_string(getpid()));
  std::filesystem::create_directory(home);
  write_script(dir.path, "in_own_namespace",
               "echo $$ >\"$1/cgroup.procs\" || exit 125\n"
               "shift\n"
               "exec /usr/bin/unshare --pid --fork --mount-proc /bin/sh -c '\"$@\"; exit $?' sh "
               "\"$@\"");

  stranger_process stranger;
  ASSERT_GT(stranger.pid(), 0);
  bool moved = false;
  const run_options options{
      .time_limit = std::chrono::seconds(30),
      .kill_leftovers = true,
      .while_running =
          [&](pid_t /*runner*/, const std::filesystem::path& /*record*/) {
            for (int tries = 0; tries < 100 && !moved; ++tries) {
              std::error_code error;
              for (const auto& entry : std::filesystem::directory_iterator(home, error)) {
                if (entry.path().filename().string().starts_with("run-probes.")) {
                  std::ofstream(entry.path() / "cgroup.procs") << stranger.pid() << '\n';
                  std::ifstream groups("/proc/" + std::to_string(stranger.pid()) + "/cgroup");
                  const std::string place(std::istreambuf_iterator<char>(groups), {});
                  moved = place.find("/run-probes.") != std::string::npos;
                }
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            std::ofstream(ready).close();
          },
  };
  const auto result =
      run_runner({"-t", "10", (dir.path / "probe_waits_then_leaves").string(),
                  std::string(STANDIN_DIR) + "/probe_passes"},
                 {"STANDIN_READY=" + ready.string()}, "",
                 {(dir.path / "in_own_namespace").string(), home.string()}, options);
  stranger.end();
  // The runner could not remove its hold with the stranger in it.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(home, error)) {
    if (entry.is_directory()) {
      std::filesystem::remove(entry.path(), error);
    }
  }
  std::filesystem::remove(home, error);

  ASSERT_TRUE(moved) << "the stranger never reached the runner's hold";
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  const auto rows = rows_of(result.out);
  ASSERT_EQ(rows.size(), 2U) << result.out;
  EXPECT_EQ(rows[0].detail, "left processes running after: PASS waits_then_leaves");
  EXPECT_EQ(rows[1].verdict_class, "PASS") << rows[1].detail;
  EXPECT_EQ(result.err, "");
}

TEST_F(RunProbes, RepeatsTheSuiteAndCountsEachProbesRuns) {
  const auto result = run({"-d", STANDIN_DIR, "-n", "3", "probe_passes", "probe_failing_step"});
  EXPECT_EQ(result.exit_code, 1);
  const auto rows = rows_of(result.out);
  ASSERT_EQ(rows.size(), 3U) << "only the runs that did not pass get a row:\n" << result.out;
  for (int round = 1; round <= 3; ++round) {
    EXPECT_EQ(rows[round - 1].name, "probe_failing_step (round " + std::to_string(round) + ")");
  }
  const auto lines = lines_of(result.out);
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(lines[lines.size() - 3], "probe_passes     3 runs: 3 PASS, 0 FAIL, 0 BROKEN");
  EXPECT_EQ(lines[lines.size() - 2], "probe_failing_step 3 runs: 0 PASS, 3 FAIL, 0 BROKEN");
  EXPECT_EQ(lines.back(), "3 passed, 3 failed");
}

// With -n, a terminal on standard error gets a line that says how far the
// runner has come, cleared at the end; anything else gets nothing.
TEST_F(RunProbes, ShowsProgressOnlyOnATerminal) {
  const std::vector<std::string> arguments = {"-d", STANDIN_DIR,    "-n",
                                              "3",  "probe_passes", "probe_failing_step"};
  const auto plain = run(arguments);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.out.find("round 1 of"), std::string::npos) << plain.out;

  const std::filesystem::path script = "/usr/bin/script";
  if (!std::filesystem::exists(script)) {
    GTEST_SKIP() << "no script (bsdutils) to give the runner a terminal";
  }
  if (access("/dev/ptmx", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "no terminals here (no /dev/ptmx): nothing to show the progress on";
  }
  std::string command = "'" + std::string(RUNNER) + "'";
  for (const auto& word : arguments) {
    command += " '" + word + "'";
  }
  const auto on_terminal =
      run_program({script.string(), "-qec", command, "/dev/null"},
                  {.time_limit = std::chrono::seconds(60), .kill_leftovers = true},
                  runner_environment({"SHELL=/bin/sh"}));
  EXPECT_EQ(on_terminal.exit_code, 1) << on_terminal.out << on_terminal.err;
  const std::string last = "\rrun-probes: round 3 of 3: 3 passed, 3 failed, 0 broken\033[K";
  const auto shown = on_terminal.out.rfind(last);
  ASSERT_NE(shown, std::string::npos) << on_terminal.out;
  EXPECT_EQ(on_terminal.out.substr(shown + last.size(), 4), "\r\033[K")
      << "the line is cleared before the counts";
  EXPECT_NE(on_terminal.out.find("probe_passes     3 runs: 3 PASS, 0 FAIL, 0 BROKEN"),
            std::string::npos)
      << on_terminal.out;
}

TEST_F(RunProbes, PrintsTap) {
  const auto result =
      run({"-d", STANDIN_DIR, "--tap", "probe_passes", "probe_failing_step", "probe_escapes"});
  EXPECT_EQ(result.exit_code, 1);
  const auto lines = lines_of(result.out);
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(lines[0], "TAP version 13");
  EXPECT_TRUE(lines[1].starts_with("# system: ")) << lines[1];
  EXPECT_EQ(lines[2], "1..3");
  std::vector<std::string> results;
  std::vector<std::string> classes;
  std::vector<std::string> verdicts;
  for (size_t index = 3; index < lines.size(); ++index) {
    if (const auto test = tap_test_line(lines[index])) {
      EXPECT_EQ(test->number, std::to_string(results.size() + 1));
      results.push_back(test->result);
      ASSERT_LT(index + 3, lines.size());
      EXPECT_EQ(lines[index + 1], "  ---");
      classes.push_back(lines[index + 2]);
      verdicts.push_back(lines[index + 3]);
    } else if (!lines[index].starts_with("  ") && !lines[index].starts_with("#")) {
      ADD_FAILURE() << "not a TAP line: " << lines[index];
    }
  }
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "not ok", "not ok"}));
  EXPECT_EQ(classes,
            (std::vector<std::string>{"  class: PASS", "  class: FAIL", "  class: BROKEN"}));
  EXPECT_EQ(verdicts[1], "  verdict: 'FAIL failing_step: read first (errno=-11)'");
  EXPECT_EQ(verdicts[2],
            "  verdict: 'line fits no verdict form: FAIL escapes: <b>&\"quoted\" ''single'' ?[2J "
            "(errno=1)'");
  EXPECT_EQ(lines.back(), "# 1 passed, 1 failed, 1 broken");
}

std::string xpath(const std::filesystem::path& file, const std::string& expression) {
  const auto result = run_program({XMLLINT, "--xpath", expression, file.string()}, run_options{});
  EXPECT_EQ(result.exit_code, 0) << expression << ": " << result.err;
  std::string value = result.out;
  if (value.ends_with('\n')) {
    value.pop_back();
  }
  return value;
}

TEST_F(RunProbes, WritesWellFormedJunit) {
  const temp_dir dir;
  const auto junit = dir.path / "probes.xml";
  const auto result = run({"-d", STANDIN_DIR, "--junit", junit.string(), "probe_passes",
                           "probe_failing_step", "probe_escapes", "probe_silent"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(rows_of(result.out).size(), 4U) << "the rows are printed as well";

  const auto well_formed = run_program({XMLLINT, "--noout", junit.string()}, run_options{});
  ASSERT_EQ(well_formed.exit_code, 0) << well_formed.err;
  EXPECT_EQ(xpath(junit, "string(/testsuites/testsuite/@tests)"), "4");
  EXPECT_EQ(xpath(junit, "count(//testcase)"), "4");
  EXPECT_EQ(xpath(junit, "string(/testsuites/testsuite/@failures)"), "1");
  EXPECT_EQ(xpath(junit, "string(/testsuites/testsuite/@errors)"), "2");
  EXPECT_EQ(xpath(junit, "count(//testcase[@name='probe_passes']/*)"), "0");
  EXPECT_EQ(xpath(junit, "string(//testcase[@name='probe_failing_step']/failure/@message)"),
            "FAIL failing_step: read first (errno=-11)");
  EXPECT_EQ(xpath(junit, "string(//testcase[@name='probe_escapes']/error/@message)"),
            "line fits no verdict form: FAIL escapes: <b>&\"quoted\" 'single' ?[2J (errno=1)");
  EXPECT_EQ(xpath(junit, "string(//testcase[@name='probe_silent']/error/@message)"), "no line");
}

// Stand-ins under the real probes' names, each printing `line` and ending
// with 1, in `dir`.
void write_probe_printing(const std::filesystem::path& dir, const std::string& line) {
  const auto tag = line.substr(std::strlen("FAIL "), line.find(':') - std::strlen("FAIL "));
  write_script(dir, "probe_" + tag, "echo '" + line + "'\nexit 1\n");
}

// The line printed right under the row of `name`, or nothing.
std::string line_under_row(const std::string& out, const std::string& name) {
  const auto lines = lines_of(out);
  for (size_t index = 0; index + 1 < lines.size(); ++index) {
    if (lines[index].starts_with(name + " ")) {
      return lines[index + 1];
    }
  }
  return "";
}

struct meaning_case {
  std::string name;
  std::string line;
  // Part of what the row under it must say; empty: no row under it.
  std::string meaning;

  friend void PrintTo(const meaning_case* self, std::ostream* out) { *out << self->name; }
};

// clang-format off
const meaning_case meaning_cases[] = {
    {"ErrorNumberNamed", "FAIL eventfd: eventfd (errno={EINVAL})",
     "  means: Creating the counter with EFD_CLOEXEC | EFD_NONBLOCK failed; EINVAL ({EINVAL}) "
     "often means those flags are not supported. For the clients: Breaks wayland-run; "
     "glib-wakeup, qt-wakeup (QEventDispatcherGlib) and qt-wakeup (QEventDispatcherUNIX) "
     "carry on: GLib and Qt fall back to a pipe where no counter can be made. Here errno "
     "{EINVAL} is EINVAL."},
    // The row for the zero word stands ahead of the row for any word.
    {"ZeroWord", "FAIL shm_open: observed=0x00000000", "zero-filled"},
    {"AnyWord", "FAIL shm_open: observed=0x0000BEEF", "stale, torn or byte-swapped"},
    // The second of two lines in one row.
    {"SecondLineOfARow", "FAIL shm_open: munmap first (errno={EINVAL})", "Unmapping the second or the first"},
    {"NegativeNumber", "FAIL sem_open: post value=-1", "After one post the count was not 1."},
    {"Number", "FAIL sem_open: child post value=2", "After the child's wait and post"},
    {"NoNumber", "FAIL timerfd: timeout waiting for expiration", "50 reads over about one second"},
    {"NoRow", "FAIL eventfd: flush (errno={EIO})", ""},
};
// clang-format on

// The stand-ins carry the real probes' names, and a runner that runs the
// probes that make names in /dev/shm takes its lock there: these meet the
// real probes' runs.
class RealProbesLines : public ::testing::TestWithParam<const meaning_case*> {};

// Under a FAIL row, the row of the installed table that stands for its line:
// the first whose line fits, with the name of the error number on this
// target.
TEST_P(RealProbesLines, EachFailLineFromTheVerdictTable) {
  const auto* one = GetParam();
  const temp_dir dir;
  const auto line = with_platform_numbers(one->line);
  write_probe_printing(dir.path, line);
  const auto probe =
      "probe_" + line.substr(std::strlen("FAIL "), line.find(':') - std::strlen("FAIL "));
  const auto result = run_runner({"-d", dir.path.string(), probe}, {}, "", {},
                                 {.time_limit = std::chrono::seconds(60), .kill_leftovers = true});
  EXPECT_EQ(result.exit_code, 1);
  ASSERT_EQ(rows_of(result.out).size(), 1U) << result.out;
  EXPECT_EQ(rows_of(result.out)[0].detail, line);
  const auto under = line_under_row(result.out, probe);
  if (one->meaning.empty()) {
    EXPECT_EQ(under, "0 passed, 1 failed");
  } else {
    EXPECT_TRUE(under.starts_with("  means: ")) << result.out;
    EXPECT_NE(under.find(with_platform_numbers(one->meaning)), std::string::npos) << under;
  }
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Lines, RealProbesLines, ::testing::ValuesIn(rows_of_table(meaning_cases)),
                         [](const auto& info) { return info.param->name; });

// -q leaves the meaning out of the rows; TAP and JUnit carry it; without
// the table beside the runner, the rows stand alone after one message.
TEST_F(RunProbes, CarriesTheMeaningIntoEveryFormat) {
  const temp_dir dir;
  write_probe_printing(dir.path, "FAIL eventfd: second read=49");
  write_probe_printing(dir.path, "FAIL waitid: si_status=0");
  const std::vector<std::string> probes = {"-d", dir.path.string(), "probe_eventfd",
                                           "probe_waitid"};
  auto with = [&](std::vector<std::string> options) {
    options.insert(options.end(), probes.begin(), probes.end());
    return options;
  };

  const auto rows = run(with({}));
  EXPECT_NE(line_under_row(rows.out, "probe_eventfd").find("  means: The second read gave N"),
            std::string::npos)
      << rows.out;
  const auto quiet = run(with({"-q"}));
  EXPECT_EQ(quiet.out.find("means:"), std::string::npos) << quiet.out;
  EXPECT_EQ(rows_of(quiet.out).size(), 2U);

  const auto tap = run(with({"--tap"}));
  EXPECT_NE(tap.out.find("\n  meaning: 'The second read gave N, not 7. 49 means the first read "
                         "did not reset the counter (42 + 7). For the clients: Breaks "
                         "glib-wakeup, qt-wakeup (QEventDispatcherGlib) and qt-wakeup "
                         "(QEventDispatcherUNIX); wayland-run carries on.'\n  exit_status: "
                         "'1'\n"),
            std::string::npos)
      << tap.out;

  const auto junit = dir.path / "probes.xml";
  const auto with_junit = run(with({"--junit", junit.string()}));
  EXPECT_EQ(with_junit.exit_code, 1);
  EXPECT_EQ(xpath(junit, "string(//testcase[@name='probe_waitid']/failure)"),
            "exit status 1\nThe record says the child exited, but with status N and not 42: the "
            "exit code is lost or misplaced. For the clients: Breaks glib-child-watch, "
            "qt-process, glib-spawn and qt-process-wait.");

  const temp_dir alone;
  std::filesystem::copy_file(RUNNER, alone.path / "run-probes");
  std::vector<std::string> command = {(alone.path / "run-probes").string()};
  command.insert(command.end(), probes.begin(), probes.end());
  const auto without_table =
      run_program(command, {.time_limit = std::chrono::seconds(60), .kill_leftovers = true},
                  runner_environment());
  EXPECT_EQ(rows_of(without_table.out).size(), 2U) << without_table.out;
  EXPECT_EQ(without_table.out.find("means:"), std::string::npos);
  EXPECT_EQ(
      lines_of(without_runner_notes(without_table.err)),
      std::vector<std::string>{"run-probes: no verdict table at " + alone.path.string() +
                               "/verdict-lines.txt: FAIL rows go without what they tell you"});
}

TEST_F(RunProbes, RefusesBadUsage) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{{"-t", "0"},
                                                                     {"-t", "ten"},
                                                                     {"-t", "9223372036854776"},
                                                                     {"-n", "18446744073709551616"},
                                                                     {"-n", "010"},
                                                                     {"no_such_probe"},
                                                                     {"--expect", "/nonexistent"},
                                                                     {"-n"},
                                                                     {"--junit"},
                                                                     {"--bogus"},
                                                                     {"--launcher"},
                                                                     {"--launcher", ""},
                                                                     {"--launcher", " \t "}}) {
    const auto result = run(arguments);
    EXPECT_EQ(result.exit_code, 2) << arguments[0];
    EXPECT_NE(result.err.find("usage: run-probes"), std::string::npos) << arguments[0];
    EXPECT_EQ(result.out, "") << arguments[0];
  }
}

// Every probe with its tag and what it checks; a tag names its probe.
TEST_F(RunProbes, ListsTheProbesAndTakesTheirTags) {
  const auto listed = run({"--list"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  const auto lines = lines_of(listed.out);
  const auto probes = all_probes();
  ASSERT_EQ(lines.size(), probes.size()) << listed.out;
  for (size_t index = 0; index < probes.size(); ++index) {
    const auto tag = probes[index].substr(std::strlen("probe_"));
    std::istringstream words(lines[index]);
    std::string listed_tag;
    std::string listed_probe;
    std::string description;
    words >> listed_tag >> listed_probe >> std::ws;
    std::getline(words, description);
    EXPECT_EQ(listed_tag, tag);
    EXPECT_EQ(listed_probe, probes[index]);
    EXPECT_FALSE(description.empty()) << lines[index];
  }
  const auto by_tag = run({"eventfd", "timerfd"});
  const auto rows = rows_of(by_tag.out);
  ASSERT_EQ(rows.size(), 2U) << by_tag.out << by_tag.err;
  EXPECT_EQ(rows[0].name, "probe_eventfd");
  EXPECT_EQ(rows[0].detail, line_when_sound("probe_eventfd"));
  EXPECT_EQ(rows[1].name, "probe_timerfd");
  // An unknown name is bad usage, and the message gives the names.
  const auto unknown = run({"pidfd_open"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("no probe is called pidfd_open; the probes are sem_open, signalfd"),
            std::string::npos)
      << unknown.err;
}

// The first line of every report names the system under test: the
// kernel's name, release and machine, the C library and the launcher.
TEST_F(RunProbes, NamesTheSystemFirst) {
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  const std::string kernel =
      std::string("system: ") + names.sysname + " " + names.release + " " + names.machine + "; ";
  const auto rows = run({"-d", STANDIN_DIR, "probe_passes"});
  const auto first = lines_of(rows.out).front();
  EXPECT_TRUE(first.starts_with(kernel)) << first;
  EXPECT_NE(first.find("; C library: "), std::string::npos) << first;
  EXPECT_NE(first.find("; launcher: none"), std::string::npos) << first;

  const std::string launcher = std::string(STANDIN_DIR) + "/launcher_records";
  const auto tap =
      run({"-d", STANDIN_DIR, "--tap", "--launcher", launcher + " -x", "probe_passes"});
  const auto tap_lines = lines_of(tap.out);
  ASSERT_GE(tap_lines.size(), 2U) << tap.out;
  EXPECT_TRUE(tap_lines[1].starts_with("# " + kernel)) << tap_lines[1];
  EXPECT_NE(tap_lines[1].find("; launcher: " + launcher + " -x;"), std::string::npos)
      << tap_lines[1];

  const temp_dir dir;
  const auto junit = dir.path / "probes.xml";
  run({"-d", STANDIN_DIR, "--junit", junit.string(), "probe_passes"});
  EXPECT_TRUE(xpath(junit, "string(//testsuite/properties/property[@name='system']/@value)")
                  .starts_with(kernel.substr(0, kernel.size() - 2)));
}

// The known deviations of a system, one FAIL line each: a run that prints
// one is XFAIL in every format and does not fail the run; any other line
// still does.
TEST_F(RunProbes, TakesKnownDeviationsAsExpected) {
  const temp_dir dir;
  const auto expect = dir.path / "deviations";
  std::ofstream(expect) << "# measured on this system\n"
                        << "FAIL failing_step: read first (errno=-11)\n\n";
  const auto expected =
      run({"-d", STANDIN_DIR, "--expect", expect.string(), "probe_passes", "probe_failing_step"});
  EXPECT_EQ(expected.exit_code, 0) << expected.out << expected.err;
  const auto lines = lines_of(expected.out);
  ASSERT_GE(lines.size(), 4U) << expected.out;
  EXPECT_TRUE(lines[2].starts_with("probe_failing_step XFAIL  exit 1 ")) << lines[2];
  EXPECT_EQ(lines.back(), "1 passed, 0 failed, 1 expected");

  const auto another = run(
      {"-d", STANDIN_DIR, "--expect", expect.string(), "probe_failing_step", "probe_value_report"});
  EXPECT_EQ(another.exit_code, 1);
  EXPECT_EQ(lines_of(another.out).back(), "0 passed, 1 failed, 1 expected");

  const auto tap =
      run({"-d", STANDIN_DIR, "--tap", "--expect", expect.string(), "probe_failing_step"});
  EXPECT_EQ(tap.exit_code, 0);
  EXPECT_NE(tap.out.find("\nnot ok 1 - probe_failing_step # TODO a known deviation\n  ---\n  "
                         "class: XFAIL\n"),
            std::string::npos)
      << tap.out;

  const auto junit = dir.path / "probes.xml";
  run({"-d", STANDIN_DIR, "--junit", junit.string(), "--expect", expect.string(),
       "probe_failing_step"});
  EXPECT_EQ(xpath(junit, "string(/testsuites/testsuite/@skipped)"), "1");
  EXPECT_EQ(xpath(junit, "string(/testsuites/testsuite/@failures)"), "0");
  EXPECT_EQ(xpath(junit, "string(//testcase[@name='probe_failing_step']/skipped/@message)"),
            "a known deviation: FAIL failing_step: read first (errno=-11)");

  // What is no FAIL line cannot be expected.
  std::ofstream(expect) << "PASS passes\n";
  const auto refused = run({"-d", STANDIN_DIR, "--expect", expect.string(), "probe_passes"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find(expect.string() + ":1 is no FAIL verdict line: PASS passes"),
            std::string::npos)
      << refused.err;
}

// A launcher's own messages on standard error, valgrind's without -q, are
// shown under the row and break nothing: the probe's line is its verdict.
TEST_F(RunProbes, RealProbesUnderALauncherThatTalks) {
  if (std::string(VALGRIND).empty()) {
    GTEST_SKIP() << "no valgrind here";
  }
  // valgrind takes seconds to start a probe, and tens of seconds in a
  // virtual machine without hardware help.
  const auto result =
      run({"-t", "120", "--launcher", std::string(VALGRIND) + " --child-silent-after-fork=yes",
           "probe_eventfd", "probe_pidfd"});
  const auto rows = rows_of(result.out);
  ASSERT_EQ(rows.size(), 2U) << result.out << result.err;
  EXPECT_EQ(rows[0].verdict_class, "PASS") << rows[0].detail;
  // valgrind 3.19 fails pidfd_open with ENOSYS; later ones know it.
  EXPECT_TRUE(rows[1].detail == "PASS pidfd" ||
              rows[1].detail == with_platform_numbers("FAIL pidfd: pidfd_open (errno={ENOSYS})"))
      << rows[1].detail;
  EXPECT_NE(line_under_row(result.out, "probe_eventfd").find("  stderr: =="), std::string::npos)
      << result.out;
}

}  // namespace
