// run-probes started as its users start it on the systems it is for, and
// under conditions meant to trip it: options after names, odd names, a link
// to it, a hostile umask, signals, stops and freezes, a kill of its whole
// group, a process or descriptor limit, rows that cannot be written, a
// launcher that cannot run, programs that cannot start, output that is
// no text or has no end, no /proc, control groups made below its own or
// seen from a namespace, other runners beside it, and signals ignored,
// blocked or pending from the start. Through all of them it must judge
// each probe by the probe alone, and report its own trouble as its own.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include <sstream>
#include <thread>

#include "elf_symbols.h"
#include "harness.h"
#include "runner_harness.h"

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

void options_after_names() {
  const temp_dir dir;
  const auto junit = dir.path / "probes.xml";
  const auto run =
      run_runner({"-d", STANDIN_DIR, "probe_passes", "--junit", junit.string(), "-t", "5"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const auto rows = rows_of(run.out);
  ASSERT_EQ(rows.size(), 1U) << run.out;
  EXPECT_EQ(rows[0].name, "probe_passes");
  EXPECT_TRUE(std::filesystem::exists(junit));
}

void name_like_an_option() {
  for (const auto& name_arguments : {arguments{"--", "-x"}, arguments{"probe_passes", "-x"}}) {
    arguments all = {"-d", STANDIN_DIR};
    all.insert(all.end(), name_arguments.begin(), name_arguments.end());
    const auto run = run_runner(all);
    EXPECT_TRUE(runner_gave_up(run, "usage: run-probes")) << name_arguments[0];
  }
}

// probe.passes would match probe_passes as a pattern: it names nothing,
// and nothing runs.
void names_are_not_patterns() {
  const auto run = run_runner({"-d", STANDIN_DIR, "-n", "2", "probe_passes", "probe.passes"});
  EXPECT_TRUE(runner_gave_up(run, "no probe is called probe.passes"));
}

// A name is printed as it is, whatever it holds (echo would take a \c as
// the end of its output).
void names_printed_as_they_are() {
  const temp_dir dir;
  std::filesystem::copy_file(std::string(STANDIN_DIR) + "/probe_failing_step",
                             dir.path / "probe_a\\c");
  std::filesystem::copy_file(std::string(STANDIN_DIR) + "/probe_passes", dir.path / "probe_passes");
  const auto run = run_runner({"-d", dir.path.string(), "--tap", "probe_a\\c", "probe_passes"});
  const auto lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 5U) << run.out;
  EXPECT_EQ(lines[3], "not ok 1 - probe_a\\c");
  EXPECT_EQ(lines[4], "  ---");
  EXPECT_NE(run.out.find("\nok 2 - probe_passes\n"), std::string::npos) << run.out;
}

// A relative link to an absolute one: the probes are found beside the
// program itself.
void started_through_a_link() {
  const temp_dir dir;
  std::filesystem::create_directories(dir.path / "a");
  std::filesystem::create_directories(dir.path / "b");
  std::filesystem::create_symlink(RUNNER, dir.path / "b" / "run-probes");
  std::filesystem::create_symlink("../b/run-probes", dir.path / "a" / "run-probes");
  const auto run = run_program({(dir.path / "a" / "run-probes").string(), "probe_eventfd"},
                               {.time_limit = std::chrono::seconds(20)}, runner_environment());
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const auto rows = rows_of(run.out);
  ASSERT_EQ(rows.size(), 1U) << run.out;
  EXPECT_EQ(rows[0].detail, "PASS eventfd");
}

// The probes get the umask the runner was started with. As root, run as
// nobody so that modes bind.
void hostile_umask() {
  SKIP_UNLESS_NOBODY_REACHES(RUNNER);
  for (const std::string mask : {"0777", "0277"}) {
    const temp_dir dir;
    make_public(dir.path);
    write_script(dir.path, "probe_umask",
                 "if [ \"$(umask)\" = " + mask +
                     " ]; then echo 'PASS umask'; else echo \"FAIL umask: umask=$(umask)\"; exit "
                     "1; fi");
    write_script(dir.path, "probe_failing", "echo 'FAIL failing: read (errno=5)'; exit 1");
    const auto run = run_runner({"-d", dir.path.string(), "probe_umask", "probe_failing"}, {}, "",
                                with_umask(mask));
    const auto rows = rows_of(run.out);
    ASSERT_EQ(rows.size(), 2U) << mask << ":\n" << run.out << run.err;
    EXPECT_EQ(rows[0].detail, "PASS umask") << mask;
    EXPECT_EQ(rows[1].detail, "FAIL failing: read (errno=5)") << mask;
    EXPECT_EQ(lines_of(run.out).back(), "1 passed, 1 failed") << mask;
    EXPECT_NE(run.out.find("; umask " + mask), std::string::npos) << run.out;
  }
}

// With no process left to start, the runner can run nothing: it says so
// and shows no row.
void process_limit() {
  SKIP_UNLESS_NOBODY_REACHES(RUNNER);
  SKIP_UNLESS_NOBODY_REACHES(std::string(STANDIN_DIR) + "/probe_passes");
  arguments wrapper = as_nobody();
  wrapper.insert(wrapper.end(), {"/usr/bin/prlimit", "--nproc=1", "--"});
  const auto run = run_runner({"-d", STANDIN_DIR, "probe_passes"}, {}, "", wrapper);
  EXPECT_TRUE(runner_gave_up(run, "cannot start a process"));
}

// With too few descriptors for a probe's pipes, the runner says so; it
// does not end in silence.
void descriptor_limit() {
  const auto run = run_runner({"-d", STANDIN_DIR, "probe_passes"}, {}, "",
                              {"/usr/bin/prlimit", "--nofile=8", "--"});
  EXPECT_TRUE(runner_gave_up(run, "(errno=" + std::to_string(EMFILE) + ")"));
}

// Rows that cannot be written are the runner's trouble, not a pass.
void rows_to_a_full_device() {
  if (!std::filesystem::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full";
  }
  const auto run = run_runner({"-d", STANDIN_DIR, "probe_passes"}, {}, "",
                              {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"});
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_NE(run.err.find(
                "cannot write the rows to standard output (errno=" + std::to_string(ENOSPC) + ")"),
            std::string::npos)
      << run.err;
}

// Without a control group to hold its probes (an ordinary user's run, here
// nobody's), what left a probe's group is still found: it came to the
// runner when its parent ended, and /proc shows what is below it. And
// where the runner cannot be the subreaper either (gVisor takes the call
// and does nothing), what the group started in a session of its own goes
// elsewhere once the group is killed: the runner must have seen it before.
// (One whose parent ended before the probe did is out of reach then.)
void left_in_sessions(const std::vector<std::string>& probes,
                      const std::vector<std::string>& runner_environment) {
  SKIP_UNLESS_NOBODY_REACHES(RUNNER);
  SKIP_UNLESS_NOBODY_REACHES(std::string(STANDIN_DIR) + "/probe_passes");
  SKIP_UNLESS_NOBODY_REACHES(FAULT_SHIM);
  const temp_dir dir;
  make_public(dir.path);
  const auto child_pid_file = dir.path / "child";
  std::ofstream(child_pid_file).close();
  std::filesystem::permissions(child_pid_file, std::filesystem::perms::all);
  // Set for the runner alone, not for what makes it nobody.
  auto wrapper = as_nobody();
  if (!runner_environment.empty()) {
    wrapper.emplace_back("/usr/bin/env");
    wrapper.insert(wrapper.end(), runner_environment.begin(), runner_environment.end());
  }
  for (const auto& probe : probes) {
    const auto run = run_runner({"-d", STANDIN_DIR, probe, "probe_passes"},
                                {"STANDIN_CHILD_PID=" + child_pid_file.string()}, "", wrapper);
    const auto rows = rows_of(run.out);
    ASSERT_EQ(rows.size(), 2U) << probe << ":\n" << run.out << run.err;
    EXPECT_EQ(rows[0].detail, "left processes running after: PASS " + probe.substr(6)) << probe;
    EXPECT_EQ(rows[1].detail, "PASS passes") << probe;
    pid_t child = 0;
    std::ifstream(child_pid_file) >> child;
    ASSERT_GT(child, 0) << probe;
    EXPECT_TRUE(ends_soon(child)) << probe << ": the grandchild " << child
                                  << " in a session of its own still runs";
  }
}

void without_a_hold() {
  left_in_sessions({"probe_leaves_session", "probe_leaves_orphan_session"}, {});
}

void without_a_hold_or_subreaper() {
#if defined(PROBES_STATIC) || defined(PROBES_MUSL)
  GTEST_SKIP() << "the shim cannot fail the runner's prctl here: a static runner loads no shim, "
                  "and one built against musl cannot be loaded into the stand-ins' shell";
#endif
  left_in_sessions({"probe_leaves_session"}, {std::string("LD_PRELOAD=") + FAULT_SHIM,
                                              "PROBE_SHIM_FAULTS=prctl#1+=fail:EINVAL"});
}

// What a probe left behind writes nothing into the next probe's verdict:
// each run has pipes of its own.
void leftover_writes_into_the_next_run() {
  SKIP_UNLESS_NOBODY_REACHES(RUNNER);
  const temp_dir dir;
  make_public(dir.path);
  write_script(dir.path, "probe_leaves_a_writer",
               "(setsid sh -c 'sleep 0.2; echo \"FAIL passes: read (errno=5)\"' "
               "</dev/null &)\necho 'PASS leaves_a_writer'");
  std::filesystem::copy_file(std::string(STANDIN_DIR) + "/probe_passes", dir.path / "probe_passes");
  write_script(dir.path, "probe_passes_slowly", "sleep 0.5\necho 'PASS passes_slowly'");
  const auto run = run_runner(
      {"-d", dir.path.string(), "-t", "5", "probe_leaves_a_writer", "probe_passes_slowly"}, {}, "",
      as_nobody());
  const auto rows = rows_of(run.out);
  ASSERT_EQ(rows.size(), 2U) << run.out << run.err;
  EXPECT_EQ(rows[1].detail, "PASS passes_slowly");
}

// A launcher whose command cannot be run is the runner's trouble, found
// before any probe runs: not on PATH, no such file, a file that is not
// executable, a folder, a shell builtin and a word like an option.
void launcher_that_cannot_run() {
  const std::string not_executable = std::string(STANDIN_DIR) + "/probe_not_executable";
  for (const auto& launcher :
       std::vector<std::string>{"no_such_launcher -L /usr", "/nonexistent/qemu", not_executable,
                                "/", "cd /", "-L /usr"}) {
    const auto run = run_runner({"-d", STANDIN_DIR, "--launcher", launcher, "probe_passes"});
    EXPECT_TRUE(runner_gave_up(run, "cannot run the launcher")) << launcher;
  }
}

const arguments without_proc_mounted = {"/usr/bin/unshare",
                                        "-m",
                                        "--propagation",
                                        "private",
                                        "/bin/sh",
                                        "-c",
                                        "mount -t tmpfs tmpfs /proc && exec \"$@\"",
                                        "sh"};

// Without /proc, process trees cannot be seen: the runner says so once,
// not once a probe, and goes on. Each probe's group is still killed, a
// hung probe's children with it; what is left in it counts. One variant,
// by name, a test of its own: each waits out time limits.
void without_proc(const std::string& only) {
  arguments can_mount = without_proc_mounted;
  can_mount.emplace_back("/bin/true");
  if (run_program(can_mount, {.time_limit = std::chrono::seconds(5)}).exit_code != 0) {
    GTEST_SKIP() << "cannot mount over /proc in a mount namespace of its own";
  }
  struct variant {
    std::string name;
    arguments runner_arguments;
    std::vector<std::string> details;
    std::string count;
  };
  const variant variants[] = {
      {"one round",
       {"-t", "1", "probe_leaves_child", "probe_passes", "probe_hangs"},
       {"left processes running after: PASS leaves_child", "PASS passes", "hung: killed after 1 s"},
       "1 passed, 0 failed, 2 broken"},
      {"rounds",
       {"-n", "2", "probe_passes", "probe_failing_step"},
       {"FAIL failing_step: read first (errno=-11)", "FAIL failing_step: read first (errno=-11)"},
       "2 passed, 2 failed"},
  };
  bool ran = false;
  for (const auto& [name, runner_arguments, details, count] : variants) {
    if (name != only) {
      continue;
    }
    ran = true;
    const temp_dir dir;
    const auto child_pid_file = dir.path / "child";
    arguments all = {"-d", STANDIN_DIR};
    all.insert(all.end(), runner_arguments.begin(), runner_arguments.end());
    const auto run =
        run_runner(all, {"STANDIN_CHILD_PID=" + child_pid_file.string()}, "", without_proc_mounted);
    EXPECT_FALSE(run.timed_out) << name;
    EXPECT_EQ(run.exit_code, 1) << name << ":\n" << run.out << run.err;
    const auto rows = rows_of(run.out);
    ASSERT_EQ(rows.size(), details.size()) << name << ":\n" << run.out << run.err;
    for (size_t index = 0; index < rows.size(); ++index) {
      EXPECT_EQ(rows[index].detail, details[index]) << name;
    }
    EXPECT_EQ(lines_of(run.out).back(), count) << name;
    const auto messages = lines_of(run.err);
    ASSERT_EQ(messages.size(), 1U) << name << ":\n" << run.err;
    EXPECT_TRUE(messages[0].starts_with("run-probes: process trees cannot be seen")) << messages[0];
    if (runner_arguments.back() == "probe_hangs") {
      pid_t child = 0;
      std::ifstream(child_pid_file) >> child;
      ASSERT_GT(child, 0) << name;
      EXPECT_TRUE(ends_soon(child))
          << name << ": the hung probe's child " << child << " still runs";
    }
  }
  EXPECT_TRUE(ran) << "no variant called " << only;
}

// A stand-in in `dir` that passes after `seconds`.
void write_slow_pass(const std::filesystem::path& dir, const std::string& seconds) {
  write_script(dir, "probe_slow", "sleep " + seconds + "\necho 'PASS slow'");
}

// A stop changes no verdict: "hung" means the probe had not ended when its
// time ran out while the runner could watch it. The runner stopped
// alone, its whole process group stopped (the probe runs in a session of
// its own and goes on), and the runner frozen with its probe in its control
// group, each for twice the time limit.
void stopped_past_its_time_limit(const std::string& how) {
  const temp_dir dir;
  write_slow_pass(dir.path, "0.5");
  const auto parent = hold_parent();
  if (how == "freezer" && !parent) {
    GTEST_SKIP() << "no control group hierarchy that this user may write to";
  }
  const run_options options{
      .time_limit = std::chrono::seconds(30),
      .kill_leftovers = true,
      .while_running =
          [&](pid_t runner, const std::filesystem::path& /*record*/) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const auto freeze =
                *parent / ("run-probes." + std::to_string(runner)) / "cgroup.freeze";
            if (how == "freezer") {
              std::ofstream(freeze) << "1\n";
            } else {
              kill(how == "runner" ? runner : -runner, SIGSTOP);
            }
            std::this_thread::sleep_for(std::chrono::seconds(3));
            if (how == "freezer") {
              std::ofstream(freeze) << "0\n";
            } else {
              kill(how == "runner" ? runner : -runner, SIGCONT);
            }
          },
  };
  const auto run =
      run_runner({"-d", dir.path.string(), "-t", "1", "probe_slow"}, {}, "", {}, options);
  const auto rows = rows_of(run.out);
  ASSERT_EQ(rows.size(), 1U) << how << ":\n" << run.out << run.err;
  EXPECT_EQ(rows[0].detail, "PASS slow") << how;
  EXPECT_EQ(run.exit_code, 0) << how;
}

// A kill of the runner's whole process group, as `timeout -s KILL` does,
// gives it no chance to clean up: what it ran is killed all the same, and
// its control group goes.
void killed_with_its_group() {
  const temp_dir dir;
  const auto child_pid_file = dir.path / "child";
  std::ofstream(child_pid_file).close();
  pid_t runner_pid = 0;
  const run_options options{
      .time_limit = std::chrono::seconds(20),
      .kill_leftovers = false,
      .while_running =
          [&](pid_t runner, const std::filesystem::path& /*record*/) {
            runner_pid = runner;
            wait_until_written(child_pid_file);
            kill(-runner, SIGKILL);
          },
  };
  const auto run = run_runner({"-d", STANDIN_DIR, "-t", "30", "probe_hangs"},
                              {"STANDIN_CHILD_PID=" + child_pid_file.string()}, "", {}, options);
  EXPECT_EQ(run.signal, SIGKILL);
  pid_t child = 0;
  std::ifstream(child_pid_file) >> child;
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ends_soon(child)) << "the killed runner's probe child " << child << " still runs";
  bool removed = false;
  for (int tries = 0; tries < 50 && !(removed = hold_removed(runner_pid)); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(hold_removed(runner_pid));
}

// A probe that makes a control group below its own and moves a process
// there has left it in the runner's hold all the same. The process is a
// stranger to the runner's tree, so that the hold alone can find it.
void leaves_a_process_in_a_group_below() {
  if (!hold_parent() || !is_root()) {
    GTEST_SKIP() << "needs a control group hierarchy that this user may write to, and root";
  }
  stranger_process stranger;
  ASSERT_GT(stranger.pid(), 0);
  const temp_dir dir;
  write_script(dir.path, "probe_leaves_below",
               "group=$(sed -n 's/^0:://p' /proc/self/cgroup)\n"
               "mount=$(awk '$3 == \"cgroup2\" { print $2; exit }' /proc/self/mounts)\n"
               "mkdir \"$mount$group/below\" || exit 125\n"
               "echo \"$STANDIN_STRANGER\" >\"$mount$group/below/cgroup.procs\" || exit 125\n"
               "echo 'PASS leaves_below'");
  const auto run = run_runner({"-d", dir.path.string(), "probe_leaves_below"},
                              {"STANDIN_STRANGER=" + std::to_string(stranger.pid())});
  const bool killed = stranger.was_killed();
  const auto rows = rows_of(run.out);
  ASSERT_EQ(rows.size(), 1U) << run.out << run.err;
  EXPECT_EQ(rows[0].detail, "left processes running after: PASS leaves_below");
  EXPECT_TRUE(killed) << "the process below the hold still runs";
  EXPECT_TRUE(hold_removed(run.pid));
}

// In a control group namespace, /proc/self/cgroup names the runner's group
// from the namespace's root while a hierarchy mounted outside it shows the
// host's: the runner must not take the host's top for its own place.
void in_a_cgroup_namespace() {
  const auto parent = hold_parent();
  if (!parent || !is_root()) {
    GTEST_SKIP() << "needs a control group hierarchy and a cgroup namespace of its own";
  }
  // The runner's home is a group of this test's own, so that the
  // namespace's root is not the hierarchy's.
  const auto home = *parent / ("runner-test-namespace." + std::to_string(getpid()));
  std::filesystem::create_directory(home);
  const temp_dir dir;
  // A group outside the namespace's root is named from it with "/..".
  write_script(dir.path, "probe_looks_at_the_top",
               "if grep -q '^0::/\\.\\.' /proc/self/cgroup; then\n"
               "  echo 'FAIL looks_at_the_top: outside the namespace (errno=0)'; exit 1\n"
               "fi\n"
               "echo 'PASS looks_at_the_top'");
  const auto run = run_runner(
      {"-d", dir.path.string(), "probe_looks_at_the_top"}, {}, "",
      {"/bin/sh", "-c", "echo $$ >\"$0/cgroup.procs\" && exec /usr/bin/unshare -C \"$@\"",
       home.string()});
  std::error_code error;
  std::filesystem::remove(home, error);
  const auto rows = rows_of(run.out);
  ASSERT_EQ(rows.size(), 1U) << run.out << run.err;
  EXPECT_EQ(rows[0].detail, "PASS looks_at_the_top");
}

// Runners at once in one /dev/shm each wait for the one before: no
// verdict tells of another run, and the waiting ones say so.
void runners_at_once() {
  constexpr int runners = 3;
  std::vector<run_result> runs(runners);
  std::vector<std::thread> threads;
  for (int index = 0; index < runners; ++index) {
    threads.emplace_back([&runs, index] {
      runs[index] = run_program({RUNNER, "-n", "3", "probe_sem_open", "probe_shm_open",
                                 "probe_sem_timedwait", "probe_shm_size"},
                                {.time_limit = std::chrono::seconds(60), .kill_leftovers = true},
                                runner_environment());
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  int waited = 0;
  for (const auto& run : runs) {
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(lines_of(run.out).back(), "12 passed, 0 failed") << run.out;
    waited += run.err.find("waiting for it to end") != std::string::npos ? 1 : 0;
  }
  EXPECT_GE(waited, 1) << "no runner waited for another";
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/run-probes.lock"));
}

// A program that cannot start says why in its row: the dynamic loader its
// ELF names is missing, or it is an ELF for another machine.
void programs_that_cannot_start() {
  const auto probe = probe_path("probe_eventfd");
  const auto info = read_elf_dynamic_info(probe);
  std::ifstream in(probe, std::ios::binary);
  std::string image{std::istreambuf_iterator<char>(in), {}};
  const temp_dir dir;
  if (!info.interpreter.empty()) {
    auto missing = image;
    const auto at = missing.find(info.interpreter);
    ASSERT_NE(at, std::string::npos);
    auto gone = info.interpreter;
    gone.back() = gone.back() == 'X' ? 'Y' : 'X';
    missing.replace(at, gone.size(), gone);
    std::ofstream(dir.path / "probe_missing_loader", std::ios::binary) << missing;
    std::filesystem::permissions(dir.path / "probe_missing_loader",
                                 std::filesystem::perms::owner_all);
    const auto run = run_runner({"-d", dir.path.string(), "probe_missing_loader"});
    const auto rows = rows_of(run.out);
    ASSERT_EQ(rows.size(), 1U) << run.out << run.err;
    EXPECT_EQ(rows[0].exit_status, "-");
    EXPECT_EQ(rows[0].detail, "cannot start: " + (dir.path / "probe_missing_loader").string() +
                                  " needs the dynamic loader " + gone + ", which is not there");
  }
  // e_machine, at the same place in either class of ELF.
  constexpr size_t machine_at = 18;
  const bool big_endian = image[EI_DATA] == ELFDATA2MSB;
  const unsigned other =
      static_cast<unsigned char>(image[machine_at + (big_endian ? 1 : 0)]) == EM_AARCH64
          ? EM_X86_64
          : EM_AARCH64;
  const std::string other_name = other == EM_AARCH64 ? "aarch64" : "x86-64";
  if (std::filesystem::exists("/proc/sys/fs/binfmt_misc/qemu-" + other_name)) {
    GTEST_SKIP() << "an emulator is registered here for " << other_name;
  }
  auto foreign = image;
  foreign[machine_at + (big_endian ? 1 : 0)] = static_cast<char>(other);
  foreign[machine_at + (big_endian ? 0 : 1)] = 0;
  std::ofstream(dir.path / "probe_foreign", std::ios::binary) << foreign;
  std::filesystem::permissions(dir.path / "probe_foreign", std::filesystem::perms::owner_all);
  const auto run = run_runner({"-d", dir.path.string(), "probe_foreign"});
  const auto rows = rows_of(run.out);
  ASSERT_EQ(rows.size(), 1U) << run.out << run.err;
  EXPECT_EQ(rows[0].detail, "cannot start: " + (dir.path / "probe_foreign").string() +
                                " is an ELF for " + other_name +
                                ", not this machine; run it through its emulator with --launcher");
}

// What a probe writes is judged as bytes: a NUL is no part of a verdict
// line, and output without end is read as fast as it comes, not a byte at
// a time.
void output_no_line_can_hold() {
  const temp_dir dir;
  write_script(dir.path, "probe_nul", "printf 'PA\\000SS nul\\n'");
  write_script(dir.path, "probe_then_nuls", "echo 'PASS then_nuls'\nhead -c 10000000 /dev/zero");
  const auto started = std::chrono::steady_clock::now();
  const auto run = run_runner({"-d", dir.path.string(), "-t", "2", "probe_nul", "probe_then_nuls"});
  const auto took = std::chrono::steady_clock::now() - started;
  const auto rows = rows_of(run.out);
  ASSERT_EQ(rows.size(), 2U) << run.out << run.err;
  EXPECT_EQ(rows[0].detail, "line fits no verdict form: PA?SS nul");
  EXPECT_EQ(rows[1].detail, "more than one line: PASS then_nuls");
  EXPECT_LT(took, std::chrono::seconds(2));
}

// A signal that ends the runner during the second it gives a probe's
// leftovers kills those and nothing else.
void ended_while_leftovers_end() {
  stranger_process unrelated;
  ASSERT_GT(unrelated.pid(), 0);
  const auto [run, child] = run_runner_until(SIGTERM, {"-d", STANDIN_DIR, "probe_leaves_child"},
                                             std::chrono::milliseconds(300));
  EXPECT_EQ(run.signal, SIGTERM);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ends_soon(child)) << "the probe's leftover " << child << " still runs";
  EXPECT_FALSE(process_gone(unrelated.pid())) << "the runner killed a process not its own";
}

struct hostile_case {
  std::string name;
  bool needs_root;
  std::function<void()> check;

  friend void PrintTo(const hostile_case& self, std::ostream* out) { *out << self.name; }
  friend void PrintTo(const hostile_case* self, std::ostream* out) { *out << self->name; }
};

// Every signal that ends the runner takes the running probe's tree and the
// runner's control group with it, and the runner then ends by that signal.
std::function<void()> ended_by(int signal_number) {
  return [signal_number]() {
    const auto [run, child] =
        run_runner_until(signal_number, {"-d", STANDIN_DIR, "-t", "30", "probe_hangs"});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.signal, signal_number) << "exit " << run.exit_code << run.err;
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ends_soon(child)) << "the probe's child " << child << " still runs";
    EXPECT_TRUE(hold_removed(run.pid));
  };
}

const hostile_case hostile_cases[] = {
    {"OptionsAfterNames", false, options_after_names},
    {"NameLikeAnOption", false, name_like_an_option},
    {"NamesAreNotPatterns", false, names_are_not_patterns},
    {"NamesPrintedAsTheyAre", false, names_printed_as_they_are},
    {"StartedThroughALink", false, started_through_a_link},
    {"HostileUmask", false, hostile_umask},
    {"ProcessLimit", true, process_limit},
    {"DescriptorLimit", false, descriptor_limit},
    {"RowsToAFullDevice", false, rows_to_a_full_device},
    {"WithoutAHold", true, without_a_hold},
    {"WithoutAHoldOrSubreaper", true, without_a_hold_or_subreaper},
    {"LeftoverWritesIntoTheNextRun", true, leftover_writes_into_the_next_run},
    {"LauncherThatCannotRun", false, launcher_that_cannot_run},
    {"ProgramsThatCannotStart", false, programs_that_cannot_start},
    {"OutputNoLineCanHold", false, output_no_line_can_hold},
    {"WithoutProcOneRound", true, [] { without_proc("one round"); }},
    {"WithoutProcRounds", true, [] { without_proc("rounds"); }},
    {"StoppedRunner", false, [] { stopped_past_its_time_limit("runner"); }},
    {"StoppedGroup", false, [] { stopped_past_its_time_limit("group"); }},
    {"FrozenWithItsProbe", false, [] { stopped_past_its_time_limit("freezer"); }},
    {"KilledWithItsGroup", false, killed_with_its_group},
    {"LeavesAProcessInAGroupBelow", true, leaves_a_process_in_a_group_below},
    {"InACgroupNamespace", true, in_a_cgroup_namespace},
    {"EndedWhileLeftoversEnd", false, ended_while_leftovers_end},
    {"EndedByHup", false, ended_by(SIGHUP)},
    {"EndedByInt", false, ended_by(SIGINT)},
    {"EndedByQuit", false, ended_by(SIGQUIT)},
    {"EndedByPipe", false, ended_by(SIGPIPE)},
    {"EndedByAlrm", false, ended_by(SIGALRM)},
    {"EndedByTerm", false, ended_by(SIGTERM)},
    {"EndedByUsr1", false, ended_by(SIGUSR1)},
    {"EndedByUsr2", false, ended_by(SIGUSR2)},
};

class Hostile : public ::testing::TestWithParam<const hostile_case*> {};

TEST_P(Hostile, RunnerJudgesOnlyTheProbes) {
  const auto& hostile = *GetParam();
  if (hostile.needs_root && !is_root()) {
    GTEST_SKIP() << "needs root";
  }
  hostile.check();
}

INSTANTIATE_TEST_SUITE_P(Starts, Hostile, ::testing::ValuesIn(rows_of_table(hostile_cases)),
                         [](const auto& info) { return info.param->name; });

// Runners beside each other meet in /dev/shm: the real probes that make
// names there.
TEST(HostileRealProbes, RunnersAtOnceWaitForEachOther) { runners_at_once(); }

// The signal state the runner was started with, against the real probes on
// this sound machine. The probes get it as the runner got it: a SIGCHLD
// ignored has the kernel reap their children, so the probes that reap one
// are BROKEN and the runner says why once; a signal blocked and pending
// stays so in the runner alone, since a forked probe starts with none
// pending; an ignored or blocked SIGUSR1 is blocked by the signal probe
// anyway. The runner itself learns of its children's ends whatever it was
// started with.
struct inherited_case {
  std::string name;
  std::vector<int> ignored;
  std::vector<int> blocked;
  std::vector<int> pending;
  arguments runner_arguments;
  bool reapers_broken = false;

  friend void PrintTo(const inherited_case& self, std::ostream* out) { *out << self.name; }
  friend void PrintTo(const inherited_case* self, std::ostream* out) { *out << self->name; }
};

const inherited_case inherited_cases[] = {
    {"SoundStart", {}, {}, {}, {}},
    {"ChldIgnored", {SIGCHLD}, {}, {}, {}, true},
    {"ChldIgnoredTap", {SIGCHLD}, {}, {}, {"--tap"}, true},
    // No probe that reaps a child runs, so there is nothing to say.
    {"ChldIgnoredNoReaper", {SIGCHLD}, {}, {}, {"probe_eventfd", "probe_timerfd"}},
    {"ChldBlocked", {}, {SIGCHLD}, {}, {}},
    {"Usr1Ignored", {SIGUSR1}, {}, {}, {}},
    {"Usr1Pending", {}, {}, {SIGUSR1}, {}},
    {"TermBlocked", {}, {SIGTERM}, {}, {}},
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
      rows.push_back({test->name, *verdict_class, *exit_status, *verdict, ""});
    }
  }
  return rows;
}

bool reaps_a_child(const std::string& probe) { return sigchld_ignored_run_of(probe) != nullptr; }

// What a probe that reaps a child prints when its child was reaped for it.
std::string reap_failure(const std::string& probe) {
  return with_platform_numbers(sigchld_ignored_run_of(probe)->line);
}

class HostileRealProbes : public ::testing::TestWithParam<const inherited_case*> {};

TEST_P(HostileRealProbes, InheritedSignalStateFalsifiesNoVerdict) {
  const auto& inherited = *GetParam();
  const bool tap = std::ranges::count(inherited.runner_arguments, "--tap") > 0;
  arguments probes;
  std::ranges::copy_if(inherited.runner_arguments, std::back_inserter(probes),
                       [](const std::string& word) { return word.starts_with("probe_"); });
  if (probes.empty()) {
    probes = all_probes();
  }

  const run_options options{.time_limit = std::chrono::seconds(60),
                            .kill_leftovers = true,
                            .blocked_at_start = inherited.blocked,
                            .ignored_at_start = inherited.ignored,
                            .pending_at_start = inherited.pending};
  const auto run = run_runner(inherited.runner_arguments, {}, "", {}, options);
  ASSERT_FALSE(run.timed_out);
  const auto rows = tap ? tap_rows(run.out) : rows_of(run.out);
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(rows.size(), probes.size()) << run.out;
  const bool marked = inherited.reapers_broken;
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
  // The first line names what the probes were started with.
  ASSERT_GE(lines.size(), 3U);
  const auto& system = tap ? lines[1] : lines[0];
  EXPECT_TRUE(system.starts_with(std::string(tap ? "# " : "") + "system: ")) << system;
  for (const int signal_number : inherited.ignored) {
    EXPECT_NE(system.find(std::string("SIG") + sigabbrev_np(signal_number)), std::string::npos)
        << system;
    EXPECT_NE(system.find(" ignored"), std::string::npos) << system;
  }
  for (const int signal_number : inherited.blocked) {
    EXPECT_NE(system.find(std::string("SIG") + sigabbrev_np(signal_number)), std::string::npos)
        << system;
    EXPECT_NE(system.find(" blocked"), std::string::npos) << system;
  }
  // The runner learns of each end at once, whatever it was started with,
  // and does not wait out a second's look for it.
  for (const auto& one : rows) {
    if (!one.milliseconds.empty()) {
      EXPECT_LT(std::stol(one.milliseconds), 900 * time_scale())
          << one.name << " took " << one.milliseconds << " ms";
    }
  }
  if (tap) {
    EXPECT_EQ(lines[0], "TAP version 13");
    EXPECT_EQ(lines[2], "1.." + std::to_string(probes.size()));
  }
  const auto passed = std::to_string(probes.size() - broken);
  EXPECT_EQ(lines.back(), std::string(tap ? "# " : "") + passed + " passed, 0 failed" +
                              (broken > 0 ? ", " + std::to_string(broken) + " broken" : ""));
  EXPECT_EQ(run.exit_code, broken > 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Inherited, HostileRealProbes,
                         ::testing::ValuesIn(rows_of_table(inherited_cases)),
                         [](const auto& info) { return info.param->name; });

}  // namespace
