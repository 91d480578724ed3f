// The real probes on this sound machine, set up wrongly: a /dev/shm that
// holds another user's object or a directory under a probe's name, or that
// is read-only, missing, full or not writable; a process limit; SIGCHLD
// ignored; a umask that takes the owner's read or write; a SIGUSR1 already
// pending; another copy of the probe running. The line a probe then prints
// is the truth about the system it ran on, and the verdict table must name
// the set-up as its likely cause, or its reader goes looking for a kernel
// bug that is not there.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <optional>
#include <thread>

#include "harness.h"
#include "runner_harness.h"

namespace {

using arguments = std::vector<std::string>;
namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;
const fs::path shm_dir = "/dev/shm";
const std::string another_copy = "another copy of the probe running at the same time";

enum class shm_state {
  real,          // untouched: for probes that make no named object
  sound,         // a fresh tmpfs with mode 1777, as Linux has it
  read_only,     // the same, mounted read-only
  missing,       // no /dev/shm at all
  full,          // one page, and that page taken
  not_writable,  // mode 0755, root's
};

// What stands under the probe's name in /dev/shm before it runs.
enum class leftover { none, roots_file, roots_directory, nobodys_directory };

enum class runs_as { this_user, nobody, both };

enum class fork_limit { none, nproc, pids_group };

// Once a process: a mount namespace of this test process's own, which
// shares nothing back, so that what it mounts on /dev/shm is seen by the
// probes it starts and by no one else. Root only.
bool in_own_mount_namespace() {
  static const bool made =
      unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return made;
}

// A /dev/shm in `state` over the real one for as long as it lives: the real
// one is never touched, so these tests take no lock.
class private_shm {
 public:
  explicit private_shm(shm_state state) {
    if (!in_own_mount_namespace()) {
      return;
    }
    // Without /dev/shm: a bare /dev over the real one.
    const std::string target = state == shm_state::missing ? "/dev" : shm_dir.string();
    const auto page = std::to_string(sysconf(_SC_PAGESIZE));
    const std::string options = state == shm_state::not_writable ? "mode=0755"
                                : state == shm_state::full       ? "mode=1777,size=" + page
                                                                 : "mode=1777";
    const unsigned long flags = state == shm_state::read_only ? MS_RDONLY : 0;
    if (mount("tmpfs", target.c_str(), "tmpfs", flags, options.c_str()) != 0) {
      return;
    }
    mount_point_ = target;
    if (state == shm_state::full && !fill()) {
      umount2(mount_point_.c_str(), MNT_DETACH);
      mount_point_.clear();
    }
  }
  private_shm(const private_shm&) = delete;
  private_shm& operator=(const private_shm&) = delete;
  ~private_shm() {
    if (made()) {
      umount2(mount_point_.c_str(), MNT_DETACH);
    }
  }
  [[nodiscard]] bool made() const { return !mount_point_.empty(); }

 private:
  // Writes a file until the file system has no page left.
  static bool fill() {
    const int filler = open((shm_dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (filler < 0) {
      return false;
    }
    const std::vector<char> block(static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    bool full = false;
    for (int block_count = 0; block_count < 16 && !full; ++block_count) {
      full = write(filler, block.data(), block.size()) < 0 && errno == ENOSPC;
    }
    close(filler);
    return full;
  }

  std::string mount_point_;
};

// A control group of its own that holds one process at most, under this
// test's place in the hierarchy that has the pids controller; not made
// where there is none or it may not be made there.
class pids_limited_group {
 public:
  pids_limited_group() {
    const auto parent = pids_parent();
    if (!parent) {
      return;
    }
    const auto group = *parent / ("probe-test-pids." + std::to_string(getpid()));
    std::error_code error;
    if (!fs::create_directory(group, error)) {
      return;
    }
    std::ofstream limit(group / "pids.max");
    limit << "1\n";
    limit.close();
    if (!limit) {
      fs::remove(group, error);
      return;
    }
    path_ = group;
  }
  pids_limited_group(const pids_limited_group&) = delete;
  pids_limited_group& operator=(const pids_limited_group&) = delete;
  // Its last process has been reaped, but the group may take a moment to
  // be empty in the kernel's count.
  ~pids_limited_group() {
    std::error_code error;
    for (int attempt = 0; attempt < 100 && !path_.empty() && !fs::remove(path_, error); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  [[nodiscard]] bool made() const { return !path_.empty(); }
  // Runs what follows in the group.
  [[nodiscard]] arguments moving_in() const {
    return {"/bin/sh", "-c", "echo $$ >\"$0\" && exec \"$@\"", (path_ / "cgroup.procs").string()};
  }

 private:
  // A cgroup v1 hierarchy of the pids controller, or the cgroup2 one where
  // this test's group gives the controller to its children.
  static std::optional<fs::path> pids_parent() {
    std::ifstream mounts("/proc/self/mounts");
    std::string v1_hierarchy;
    std::string v2_hierarchy;
    for (std::string device, mount_point, type, options, rest;
         mounts >> device >> mount_point >> type >> options && std::getline(mounts, rest);) {
      if (type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos) {
        v1_hierarchy = mount_point;
      } else if (type == "cgroup2") {
        v2_hierarchy = mount_point;
      }
    }
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
      const auto first = line.find(':');
      const auto second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) {
        continue;
      }
      const auto controllers = "," + line.substr(first + 1, second - first - 1) + ",";
      const auto place = line.substr(second + 1);
      if (!v1_hierarchy.empty() && controllers.find(",pids,") != std::string::npos) {
        return fs::path(v1_hierarchy + place);
      }
      if (!v2_hierarchy.empty() && controllers == ",," && v1_hierarchy.empty()) {
        const fs::path parent = v2_hierarchy + place;
        std::ifstream given(parent / "cgroup.subtree_control");
        std::string controller;
        while (given >> controller) {
          if (controller == "pids") {
            return parent;
          }
        }
      }
    }
    return std::nullopt;
  }

  fs::path path_;
};

bool makes_named_object(const std::string& probe) {
  return probe == "probe_sem_open" || probe == "probe_shm_open";
}

// The semaphore's file is named as the probes' C library names it, learned
// in a /dev/shm where it can be made.
fs::path object_path(const std::string& probe) {
  return shm_dir / (probe == "probe_sem_open" ? semaphore_file("/vx_test_sem").filename()
                                              : fs::path("vx_test_shm"));
}

// The row of `probe`'s verdict table that stands for `line`, as installed:
// what it tells you.
std::optional<std::string> table_meaning(const std::string& probe, const std::string& line) {
  std::ifstream table(VERDICT_TABLE);
  std::string section;
  for (std::string row; std::getline(table, row);) {
    if (row.starts_with("# probe_")) {
      section = row.substr(2);
    } else if (row == "# Error numbers") {
      section.clear();
    }
    const auto tab = row.find('\t');
    if (section == probe && tab != std::string::npos &&
        stands_for(std::string_view(row).substr(0, tab), line)) {
      return row.substr(tab + 1);
    }
  }
  return std::nullopt;
}

// That the table's row for `line` names `cause` and, where the line holds
// an error number, names that error with the target's number.
::testing::AssertionResult table_names_cause(const std::string& probe, const std::string& line,
                                             const std::string& cause,
                                             const std::string& error_name = "") {
  const auto meaning = table_meaning(probe, line);
  if (!meaning) {
    return ::testing::AssertionFailure() << "no row of " << probe << "'s table for " << line;
  }
  if (meaning->find(cause) == std::string::npos) {
    return ::testing::AssertionFailure()
           << "the row for " << line << " does not name \"" << cause << "\": " << *meaning;
  }
  if (!error_name.empty()) {
    const auto named = with_platform_numbers(error_name + " ({" + error_name + "})");
    if (meaning->find(named) == std::string::npos) {
      return ::testing::AssertionFailure()
             << "the row for " << line << " does not name " << named << ": " << *meaning;
    }
  }
  return ::testing::AssertionSuccess();
}

struct setup_case {
  std::string name;
  std::string probe;
  shm_state shm;
  leftover before = leftover::none;
  runs_as users = runs_as::this_user;
  fork_limit limit = fork_limit::none;
  std::string umask{};  // empty: the test's own
  std::vector<int> ignored{};
  std::vector<int> pending{};
  std::vector<int> queued{};
  std::vector<int> raised{};
  // The line the probe prints, its platform tokens written as names; or,
  // with `signal`, the line of the table's row for a probe that prints
  // nothing and ends by that signal.
  std::string verdict;
  int signal = 0;
  // What the table's row for the line must name as the likely cause, as
  // installed (without the code marks of the probe's page); empty where it need not.
  std::string cause{};
  // Whether the probe's named object is there after the run.
  bool leaves_object = false;

  [[nodiscard]] bool needs_root() const {
    return shm != shm_state::real || users != runs_as::this_user || limit != fork_limit::none;
  }
  friend void PrintTo(const setup_case& self, std::ostream* out) { *out << self.name; }
  friend void PrintTo(const setup_case* self, std::ostream* out) { *out << self->name; }
};

// Root may remove what it likes, so only an ordinary user meets the sticky
// bit: the kernel says EPERM, glibc's unlink calls say EACCES, musl's pass
// EPERM on.
#ifdef PROBES_MUSL
#define FOREIGN_UNLINK_ERROR "EPERM"
#else
#define FOREIGN_UNLINK_ERROR "EACCES"
#endif

// With SIGCHLD ignored the kernel reaps the children itself: a row for
// each probe that reaps one. The probes that make a name meet it in a
// /dev/shm of their own.
std::vector<setup_case> with_sigchld_ignored(std::vector<setup_case> cases) {
  for (const auto& run : sigchld_ignored_runs()) {
    const std::string probe = run.probe;
    cases.push_back({.name = "ChldIgnored_" + probe.substr(std::strlen("probe_")),
                     .probe = probe,
                     .shm = run.makes_a_name ? shm_state::sound : shm_state::real,
                     .ignored = {SIGCHLD},
                     .verdict = run.line,
                     .cause = "started with SIGCHLD ignored",
                     .leaves_object = run.leaves_object});
  }
  return cases;
}

// clang-format off
const std::vector<setup_case> setup_cases = with_sigchld_ignored({
    {.name = "ForeignObject_sem_open", .probe = "probe_sem_open", .shm = shm_state::sound,
     .before = leftover::roots_file, .users = runs_as::nobody,
     .verdict = "FAIL sem_open: sem_unlink pre-clean (errno={" FOREIGN_UNLINK_ERROR "})",
     .cause = "belongs to another user", .leaves_object = true},
    {.name = "ForeignObject_shm_open", .probe = "probe_shm_open", .shm = shm_state::sound,
     .before = leftover::roots_file, .users = runs_as::nobody,
     .verdict = "FAIL shm_open: shm_unlink pre-clean (errno={" FOREIGN_UNLINK_ERROR "})",
     .cause = "belongs to another user", .leaves_object = true},
    {.name = "DirectoryOfRoot_sem_open", .probe = "probe_sem_open", .shm = shm_state::sound,
     .before = leftover::roots_directory,
     .verdict = "FAIL sem_open: sem_unlink pre-clean (errno={EISDIR})",
     .cause = "a directory under that name", .leaves_object = true},
    {.name = "DirectoryOfRoot_shm_open", .probe = "probe_shm_open", .shm = shm_state::sound,
     .before = leftover::roots_directory,
     .verdict = "FAIL shm_open: shm_unlink pre-clean (errno={EISDIR})",
     .cause = "a directory under that name", .leaves_object = true},
    {.name = "DirectoryOfNobody_sem_open", .probe = "probe_sem_open", .shm = shm_state::sound,
     .before = leftover::nobodys_directory, .users = runs_as::nobody,
     .verdict = "FAIL sem_open: sem_unlink pre-clean (errno={EISDIR})",
     .cause = "a directory under that name", .leaves_object = true},
    {.name = "DirectoryOfNobody_shm_open", .probe = "probe_shm_open", .shm = shm_state::sound,
     .before = leftover::nobodys_directory, .users = runs_as::nobody,
     .verdict = "FAIL shm_open: shm_unlink pre-clean (errno={EISDIR})",
     .cause = "a directory under that name", .leaves_object = true},
    // Read-only refuses even the unlink of a name that is not there.
    {.name = "ReadOnly_sem_open", .probe = "probe_sem_open", .shm = shm_state::read_only,
     .users = runs_as::both, .verdict = "FAIL sem_open: sem_unlink pre-clean (errno={EROFS})",
     .cause = "mounted read-only"},
    {.name = "ReadOnly_shm_open", .probe = "probe_shm_open", .shm = shm_state::read_only,
     .users = runs_as::both, .verdict = "FAIL shm_open: shm_unlink pre-clean (errno={EROFS})",
     .cause = "mounted read-only"},
    {.name = "Missing_sem_open", .probe = "probe_sem_open", .shm = shm_state::missing,
     .users = runs_as::both, .verdict = "FAIL sem_open: sem_open create (errno={ENOENT})",
     .cause = "there is no /dev/shm"},
    {.name = "Missing_shm_open", .probe = "probe_shm_open", .shm = shm_state::missing,
     .users = runs_as::both, .verdict = "FAIL shm_open: shm_open (errno={ENOENT})",
     .cause = "there is no /dev/shm"},
    // glibc writes a new semaphore into its file; an object's size is set
    // without a page, which the store then cannot have.
    {.name = "Full_sem_open", .probe = "probe_sem_open", .shm = shm_state::full,
     .users = runs_as::both, .verdict = "FAIL sem_open: sem_open create (errno={ENOSPC})",
     .cause = "/dev/shm is full"},
    {.name = "Full_shm_open", .probe = "probe_shm_open", .shm = shm_state::full,
     .users = runs_as::both, .verdict = "no line, ended by SIGBUS", .signal = SIGBUS,
     .cause = "/dev/shm is full", .leaves_object = true},
    {.name = "NotWritable_sem_open", .probe = "probe_sem_open", .shm = shm_state::not_writable,
     .users = runs_as::nobody, .verdict = "FAIL sem_open: sem_open create (errno={EACCES})",
     .cause = "not writable by the user"},
    {.name = "NotWritable_shm_open", .probe = "probe_shm_open", .shm = shm_state::not_writable,
     .users = runs_as::nobody, .verdict = "FAIL shm_open: shm_open (errno={EACCES})",
     .cause = "not writable by the user"},
    // The object is made without the owner's read or write, and modes
    // bind an ordinary user alone. The parent's errno is the pre-clean's.
    {.name = "Umask0277_sem_open", .probe = "probe_sem_open", .shm = shm_state::sound,
     .users = runs_as::nobody, .umask = "0277",
     .verdict = "FAIL sem_open: child ready read (errno={ENOENT})",
     .cause = "a umask that takes the owner's read or write", .leaves_object = true},
    {.name = "Umask0277_shm_open", .probe = "probe_shm_open", .shm = shm_state::sound,
     .users = runs_as::nobody, .umask = "0277",
     .verdict = "FAIL shm_open: shm_open reopen (errno={EACCES})",
     .cause = "a umask that takes the owner's read or write", .leaves_object = true},
    {.name = "Umask0777_sem_open", .probe = "probe_sem_open", .shm = shm_state::sound,
     .users = runs_as::nobody, .umask = "0777",
     .verdict = "FAIL sem_open: child ready read (errno={ENOENT})",
     .cause = "a umask that takes the owner's read or write", .leaves_object = true},
    {.name = "Umask0777_shm_open", .probe = "probe_shm_open", .shm = shm_state::sound,
     .users = runs_as::nobody, .umask = "0777",
     .verdict = "FAIL shm_open: shm_open reopen (errno={EACCES})",
     .cause = "a umask that takes the owner's read or write", .leaves_object = true},
    {.name = "Umask0277AsRoot_sem_open", .probe = "probe_sem_open", .shm = shm_state::sound,
     .umask = "0277", .verdict = "PASS sem_open"},
    {.name = "Umask0277AsRoot_shm_open", .probe = "probe_shm_open", .shm = shm_state::sound,
     .umask = "0277", .verdict = "PASS shm_open"},
    // RLIMIT_NPROC binds an ordinary user alone; a pids group binds root
    // too.
    {.name = "ProcessLimit_sem_open", .probe = "probe_sem_open", .shm = shm_state::sound,
     .users = runs_as::nobody, .limit = fork_limit::nproc,
     .verdict = "FAIL sem_open: fork (errno={EAGAIN})", .cause = "a process limit",
     .leaves_object = true},
    {.name = "ProcessLimit_signalfd", .probe = "probe_signalfd", .shm = shm_state::real,
     .users = runs_as::nobody, .limit = fork_limit::nproc,
     .verdict = "FAIL signalfd: fork (errno={EAGAIN})", .cause = "a process limit"},
    {.name = "ProcessLimit_waitid", .probe = "probe_waitid", .shm = shm_state::real,
     .users = runs_as::nobody, .limit = fork_limit::nproc,
     .verdict = "FAIL waitid: fork (errno={EAGAIN})", .cause = "a process limit"},
    {.name = "ProcessLimitAsRoot_waitid", .probe = "probe_waitid", .shm = shm_state::real,
     .limit = fork_limit::nproc, .verdict = "PASS waitid"},
    {.name = "PidsGroup_sem_open", .probe = "probe_sem_open", .shm = shm_state::sound,
     .users = runs_as::both, .limit = fork_limit::pids_group,
     .verdict = "FAIL sem_open: fork (errno={EAGAIN})", .cause = "pids.max",
     .leaves_object = true},
    {.name = "PidsGroup_signalfd", .probe = "probe_signalfd", .shm = shm_state::real,
     .users = runs_as::both, .limit = fork_limit::pids_group,
     .verdict = "FAIL signalfd: fork (errno={EAGAIN})", .cause = "pids.max"},
    {.name = "PidsGroup_waitid", .probe = "probe_waitid", .shm = shm_state::real,
     .users = runs_as::both, .limit = fork_limit::pids_group,
     .verdict = "FAIL waitid: fork (errno={EAGAIN})", .cause = "pids.max"},
    // The probe reads the signal that was there first, and the child's
    // merges into it.
    {.name = "Usr1Pending_signalfd", .probe = "probe_signalfd", .shm = shm_state::real,
     .pending = {SIGUSR1}, .verdict = "PASS signalfd", .cause = "already pending"},
    {.name = "Usr1Queued_signalfd", .probe = "probe_signalfd", .shm = shm_state::real,
     .queued = {SIGUSR1}, .verdict = "FAIL signalfd: ssi_code={SI_QUEUE}",
     .cause = "already pending, sent by sigqueue"},
    {.name = "Usr1Raised_signalfd", .probe = "probe_signalfd", .shm = shm_state::real,
     .raised = {SIGUSR1}, .verdict = "FAIL signalfd: ssi_code={SI_TKILL}",
     .cause = "already pending, sent by sigqueue or by raise"},
    // None of them needs root.
    {.name = "Sound_sem_open", .probe = "probe_sem_open", .shm = shm_state::sound,
     .users = runs_as::nobody, .verdict = "PASS sem_open"},
    {.name = "Sound_signalfd", .probe = "probe_signalfd", .shm = shm_state::real,
     .users = runs_as::nobody, .verdict = "PASS signalfd"},
    {.name = "Sound_shm_open", .probe = "probe_shm_open", .shm = shm_state::sound,
     .users = runs_as::nobody, .verdict = "PASS shm_open"},
    {.name = "Sound_eventfd", .probe = "probe_eventfd", .shm = shm_state::real,
     .users = runs_as::nobody, .verdict = "PASS eventfd"},
    {.name = "Sound_timerfd", .probe = "probe_timerfd", .shm = shm_state::real,
     .users = runs_as::nobody, .verdict = "PASS timerfd"},
    {.name = "Sound_waitid", .probe = "probe_waitid", .shm = shm_state::real,
     .users = runs_as::nobody, .verdict = "PASS waitid"},
    {.name = "Sound_fd_passing", .probe = "probe_fd_passing", .shm = shm_state::real,
     .users = runs_as::nobody, .verdict = "PASS fd_passing"},
    {.name = "Sound_spawn", .probe = "probe_spawn", .shm = shm_state::real,
     .users = runs_as::nobody, .verdict = "PASS spawn"},
});
// clang-format on

void place_leftover(leftover before, const fs::path& object) {
  switch (before) {
    case leftover::none:
      break;
    case leftover::roots_file:
      std::ofstream(object).close();
      break;
    case leftover::roots_directory:
      fs::create_directory(object);
      break;
    case leftover::nobodys_directory:
      fs::create_directory(object);
      ASSERT_EQ(chown(object.c_str(), nobody, nobody), 0) << std::strerror(errno);
      break;
  }
}

// The error a failing-step line names, as its token: "EACCES" for
// "(errno={EACCES})".
std::string error_token(const std::string& verdict) {
  const std::string opening = "(errno={";
  const auto at = verdict.find(opening);
  if (at == std::string::npos) {
    return "";
  }
  const auto start = at + opening.size();
  return verdict.substr(start, verdict.find('}', start) - start);
}

void run_set_up(const setup_case& setup, bool as_nobody_user) {
  if (as_nobody_user) {
    SKIP_UNLESS_NOBODY_REACHES(probe_path(setup.probe));
  }
  const fs::path object = object_path(setup.probe);
  std::optional<private_shm> shm;
  if (setup.shm != shm_state::real) {
    shm.emplace(setup.shm);
    if (!shm->made()) {
      GTEST_SKIP() << "no /dev/shm of the test's own can be mounted";
    }
  }
  place_leftover(setup.before, object);
  std::optional<pids_limited_group> group;
  arguments command;
  if (setup.limit == fork_limit::pids_group) {
    group.emplace();
    if (!group->made()) {
      GTEST_SKIP() << "no control group with a pids limit can be made here";
    }
    command = group->moving_in();
  }
  if (as_nobody_user) {
    const auto user = as_nobody();
    command.insert(command.end(), user.begin(), user.end());
  }
  if (setup.limit == fork_limit::nproc) {
    command.insert(command.end(), {"/usr/bin/prlimit", "--nproc=1", "--"});
  }
  if (!setup.umask.empty()) {
    const auto wrapper = with_umask(setup.umask, {});
    command.insert(command.end(), wrapper.begin(), wrapper.end());
  }
  const auto probe = launched_command(probe_path(setup.probe), false);
  command.insert(command.end(), probe.begin(), probe.end());

  const run_options options{.time_limit = probe_time_limit(setup.probe),
                            .ignored_at_start = setup.ignored,
                            .pending_at_start = setup.pending,
                            .queued_at_start = setup.queued,
                            .raised_at_start = setup.raised};
  const auto run = run_program(command, options);
  if (setup.signal != 0) {
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.signal, setup.signal) << "exit " << run.exit_code << ": " << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_TRUE(ended_with_verdict(run, setup.verdict));
  }
  EXPECT_TRUE(left_nothing_running(run));
  if (makes_named_object(setup.probe)) {
    EXPECT_EQ(fs::exists(object), setup.leaves_object);
  }
  if (!setup.cause.empty()) {
    EXPECT_TRUE(table_names_cause(setup.probe, with_platform_numbers(setup.verdict), setup.cause,
                                  error_token(setup.verdict)));
  }
}

class HostileSetUp : public ::testing::TestWithParam<const setup_case*> {};

TEST_P(HostileSetUp, TheTableNamesTheSetUp) {
  const auto& setup = *GetParam();
  if (setup.needs_root() && !is_root()) {
    GTEST_SKIP() << "needs root: a /dev/shm of its own, another user or a process limit";
  }
  for (const bool as_nobody_user : {false, true}) {
    const bool wanted =
        setup.users == runs_as::both || (setup.users == runs_as::nobody) == as_nobody_user;
    if (!wanted) {
      continue;
    }
    SCOPED_TRACE(as_nobody_user ? "as nobody" : "as the test's user");
    run_set_up(setup, as_nobody_user);
    if (IsSkipped()) {
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Probes, HostileSetUp, ::testing::ValuesIn(rows_of_table(setup_cases)),
                         [](const auto& info) { return info.param->name; });

// run-probes in a full /dev/shm: the shared-memory probe's run, ended by
// SIGBUS, is BROKEN with no meaning shown, and the semaphore probe's line
// gets the row that names the full /dev/shm.
TEST(HostileSetUp, RunnerInAFullShm) {
  if (!is_root()) {
    GTEST_SKIP() << "needs root: a /dev/shm of its own";
  }
  const private_shm shm(shm_state::full);
  if (!shm.made()) {
    GTEST_SKIP() << "no /dev/shm of the test's own can be mounted";
  }
  const auto run = run_runner({"probe_shm_open", "probe_sem_open"});
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  const auto rows = rows_of(run.out);
  ASSERT_EQ(rows.size(), 2U) << run.out << run.err;
  EXPECT_EQ(rows[0].verdict_class, "BROKEN");
  EXPECT_EQ(rows[0].exit_status, std::to_string(128 + SIGBUS));
  EXPECT_EQ(rows[0].detail, with_platform_numbers("ended by signal {SIGBUS}"));
  EXPECT_EQ(rows[1].verdict_class, "FAIL");
  EXPECT_EQ(rows[1].detail,
            with_platform_numbers("FAIL sem_open: sem_open create (errno={ENOSPC})"));
  const auto lines = lines_of(run.out);
  const auto under = std::ranges::find_if(
      lines, [](const std::string& line) { return line.starts_with("probe_sem_open "); });
  ASSERT_NE(under, lines.end());
  ASSERT_NE(under + 1, lines.end());
  EXPECT_TRUE(under[1].starts_with("  means: ")) << under[1];
  EXPECT_NE(under[1].find("/dev/shm is full"), std::string::npos) << under[1];
  EXPECT_EQ(
      std::ranges::count_if(
          lines, [](const std::string& line) { return line.find("means:") != std::string::npos; }),
      1)
      << run.out;
  EXPECT_TRUE(fs::exists(object_path("probe_shm_open")));
  EXPECT_EQ(run.err, "");
}

// Copies of one probe started together in one /dev/shm, each removing and
// making the one name, meet each other's object. Which lines come is a
// race and none is asserted; each that comes must have a row that names
// another copy running as its likely cause.
class HostileCopies : public ::testing::TestWithParam<std::string> {};

TEST_P(HostileCopies, EachLineNamesAnotherCopy) {
  const auto& probe = GetParam();
  if (!is_root()) {
    GTEST_SKIP() << "needs root: a /dev/shm of its own";
  }
  const private_shm shm(shm_state::sound);
  if (!shm.made()) {
    GTEST_SKIP() << "no /dev/shm of the test's own can be mounted";
  }
  constexpr size_t copies = 24;
  std::vector<run_result> runs(copies);
  {
    // A copy that hangs is killed with its child at its time limit.
    const run_options options{.time_limit = probe_time_limit(probe), .kill_leftovers = true};
    // Released together, so that their runs overlap as much as they can.
    std::latch ready(copies);
    std::vector<std::thread> threads;
    for (size_t index = 0; index < copies; ++index) {
      threads.emplace_back([&, index] {
        ready.arrive_and_wait();
        runs[index] = run_program(launched_command(probe_path(probe), false), options);
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
  }
  std::map<std::string, int> seen;
  for (const auto& run : runs) {
    std::string line = run.out.ends_with('\n') ? run.out.substr(0, run.out.size() - 1) : run.out;
    if (run.timed_out && run.out.empty()) {
      line = "no line, never ends";
    } else if (run.signal == SIGBUS && run.out.empty()) {
      line = "no line, ended by SIGBUS";
    } else {
      EXPECT_TRUE(ended_with_verdict(run, line));
    }
    ++seen[line];
    if (!line.starts_with("PASS ")) {
      EXPECT_TRUE(table_names_cause(probe, line, another_copy));
    }
  }
  std::string tally;
  for (const auto& [line, count] : seen) {
    tally += std::to_string(count) + "x " + line + "; ";
  }
  RecordProperty("lines", tally);
}

INSTANTIATE_TEST_SUITE_P(NamedObjects, HostileCopies,
                         ::testing::Values("probe_sem_open", "probe_shm_open"),
                         [](const auto& info) { return info.param.substr(std::strlen("probe_")); });

}  // namespace
