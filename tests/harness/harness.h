// Runs a probe binary as a child process, bounded in time, optionally with
// the fault shim preloaded, and collects what it printed and the calls the
// shim recorded.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// A fresh folder, removed with everything in it at the end of its scope.
struct temp_dir {
  std::filesystem::path path;
  temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  ~temp_dir();
};

// One call as the shim recorded it.
struct recorded_call {
  std::string side;  // "parent" or "child"
  std::string function;
  std::map<std::string, std::string> fields;

  // A field, and a field read as a whole number (decimal, 0x hexadecimal or
  // 0 octal). A missing field, or one that is not a number, throws: the
  // test fails instead of comparing a stand-in value.
  [[nodiscard]] const std::string& field(const std::string& key) const;
  [[nodiscard]] long long number(const std::string& key) const;
  [[nodiscard]] bool faulted() const { return fields.contains("fault"); }
};

struct run_options {
  std::vector<std::string>
      faults{};  // shim rules; the shim is preloaded when any is given or record is set
  bool record = false;
  bool stdout_to_file = false;
  // How long the program may run before it counts as hung; zero gives a
  // probe its own limit (see probe_time_limit) and any other program
  // other_time_limit.
  std::chrono::milliseconds time_limit{};
  // Once the program has ended, the harness gives what it started a short
  // grace to end too and reports whatever is still running
  // (run_result::left_running) before it kills it. With kill_leftovers it
  // kills at once without looking: for a run whose script lets a child wait
  // forever, or a test that watches the leftovers itself.
  bool kill_leftovers = false;
  // The grace, where not the harness's own second.
  std::chrono::milliseconds grace{};
  // Standard input closed when the probe starts, so that the first
  // descriptor it gets is 0.
  bool stdin_closed = false;
  // Signals blocked in the mask the probe starts with.
  std::vector<int> blocked_at_start{};
  // Signals the probe starts with ignored.
  std::vector<int> ignored_at_start{};
  // Signals the probe starts with blocked and pending, sent to its process
  // by kill as another process would send them.
  std::vector<int> pending_at_start{};
  // The same, sent by sigqueue (SI_QUEUE) and by raise (SI_TKILL).
  std::vector<int> queued_at_start{};
  std::vector<int> raised_at_start{};
  // Called once while the probe runs, with its process ID and the record
  // file as it grows (see read_record).
  std::function<void(pid_t, const std::filesystem::path&)> while_running{};
};

struct run_result {
  pid_t pid = -1;
  bool timed_out = false;
  bool exited = false;
  int exit_code = -1;
  int signal = 0;
  std::string out;
  std::string err;
  std::vector<recorded_call> calls;
  std::chrono::milliseconds elapsed{};
  // A process of the program's group still ran after the grace, and was
  // killed.
  bool left_running = false;

  [[nodiscard]] std::vector<recorded_call> calls_of(const std::string& side) const;
  // The names of the calls that `side` made, in order.
  [[nodiscard]] std::vector<std::string> functions_of(const std::string& side) const;
  // The `nth` call of `function` by `side`, counted as the shim counts them.
  [[nodiscard]] const recorded_call* find(const std::string& side, const std::string& function,
                                          int nth = 1) const;
};

// The values a script of expected calls has named so far (a descriptor a
// call returned, for the calls given it after), as the record wrote them.
using script_values = std::map<std::string, std::string>;

// What one field of an expected call must hold: `shows` says what, in a
// message; `holds` looks at the field's text, none when it was not
// recorded, with the values named so far, and may name one.
struct field_rule {
  std::string shows;
  std::function<bool(const std::optional<std::string>& text, script_values& values)> holds;
};
// The field's text, kept under `name`: the calls after say same_as(name).
field_rule named(const std::string& name);
// The value kept under `name`, compared as a number where both are one.
field_rule same_as(const std::string& name);
// Not recorded at all.
field_rule absent();
// A number from `least` to `most`.
field_rule in_range(long long least, long long most);
// A text that `test`, given the values named so far, accepts.
field_rule meets(std::string shows,
                 std::function<bool(const std::string& text, const script_values& values)> test);

// One field of an expected call: a number (a platform constant by name), an
// exact text, or a rule.
struct expected_field {
  std::string key;
  field_rule rule;

  template <class Number>
  requires std::is_integral_v<Number> || std::is_enum_v<Number> expected_field(
      std::string field_key, Number number)
      : expected_field(std::move(field_key), static_cast<long long>(number)) {}
  expected_field(std::string field_key, long long number);
  expected_field(std::string field_key, const char* text);
  expected_field(std::string field_key, std::string text);
  expected_field(std::string field_key, field_rule field_rule);
};

// One call a script expects: the function, and the fields it checks;
// fields it does not name may hold anything.
struct expected_call {
  std::string function;
  std::vector<expected_field> fields{};
};

// How a script's end meets the record's.
enum class script_end {
  whole,            // the record holds the script's calls and no more
  more_may_follow,  // the script's calls, then any
  may_stop_short,   // the script's first calls, as many as were recorded, and no more
};

// Whether `calls`, from index `from` on, are the calls of `script` one for
// one: each the function its row names, with each field as the row says.
// The first that differs is named with its index, the expected call and the
// recorded one with all its fields. Values named on the way are added to
// `values`, for a script checked after.
::testing::AssertionResult follows_script(const std::vector<recorded_call>& calls,
                                          const std::vector<expected_call>& script,
                                          script_values& values, std::size_t from = 0,
                                          script_end end = script_end::whole);
::testing::AssertionResult follows_script(const std::vector<recorded_call>& calls,
                                          const std::vector<expected_call>& script);

std::string probe_path(const std::string& probe);

// The test's own place in the cgroup2 hierarchy, as a folder; none where
// there is no such hierarchy or /proc does not say.
std::optional<std::filesystem::path> own_cgroup();

// A control group of the test's own below its place in the cgroup2
// hierarchy, to freeze a probe in as a freezer or a paused container does;
// none (false) where this user may make none there. Removed at the end of
// its scope, once what it held has ended.
class freezer_group {
 public:
  freezer_group();
  ~freezer_group();
  freezer_group(const freezer_group&) = delete;
  freezer_group& operator=(const freezer_group&) = delete;

  explicit operator bool() const { return !path_.empty(); }
  // Moves process `pid` into the group; whether it went.
  bool take(pid_t pid);
  void set_frozen(bool frozen);

 private:
  std::filesystem::path path_;
};

// What a test does while a probe runs (run_options::while_running) to
// pause it once the record holds the parent's call of `call`: stopped by
// SIGSTOP and continued after `how_long`, or, given a freezer group, frozen
// in it and thawed, as a paused container is.
std::function<void(pid_t, const std::filesystem::path&)> pause_after_call(
    const std::string& call, std::chrono::milliseconds how_long, freezer_group* freezer);
// Long enough that a sound run never meets it on a loaded machine, short
// enough that a hang costs little: a probe takes milliseconds, the timer
// probe up to a second of polling. Where every system call is slow, a
// probe started beside a row of others takes seconds: time_scale() times
// as long there.
std::chrono::milliseconds probe_time_limit(const std::string& probe);
constexpr std::chrono::milliseconds other_time_limit{std::chrono::seconds(3)};
// Runs any program the same way: `command` is its path and arguments, and
// `environment` is added to the test's own.
run_result run_program(const std::vector<std::string>& command, const run_options& options,
                       const std::vector<std::string>& environment = {});
std::vector<recorded_call> read_record(const std::filesystem::path& record);
// Lines in the record's form, "SIDE FUNCTION KEY=VALUE...", from any text.
std::vector<recorded_call> parse_record(const std::string& text);
// Waits, for at most `limit`, until the record as it grows holds a call of
// `function` by `side`; whether it came.
bool wait_for_call(const std::filesystem::path& record, const std::string& side,
                   const std::string& function,
                   std::chrono::milliseconds limit = std::chrono::seconds(5));
run_result run_probe(const std::string& probe, const run_options& options = {});
// A time that the record gives as "SECONDS.NANOSECONDS", in nanoseconds.
long long recorded_nanoseconds(const std::string& seconds);
// A signal in a set as the shim's record writes it: signal n at bit n - 1.
constexpr long long signal_bit(int signal_number) { return 1LL << (signal_number - 1); }
// `value` as the probes print a word of flags: "0x" and eight upper-case
// hexadecimal digits.
std::string hex_word(unsigned value);
// A copy, in this process, of descriptor `fd` of process `pid`, taken as
// another process that may trace it takes one; -1 when it cannot be taken.
int copy_of_descriptor(pid_t pid, int fd);
// The command that runs `program`, built for the probes' target, as the
// probes run: through that target's launcher, with the fault shim preloaded
// when asked.
std::vector<std::string> launched_command(const std::string& program, bool with_shim);

// Named semaphores as the probes' C library makes them, which may not be
// the tests' own: C libraries name a semaphore's file in /dev/shm and lay
// out its contents each in their own way. The file that library makes for
// `name` ("/vx_test_sem"), learned once from a semaphore that
// tests/harness/semaphore_tool.cpp makes with it in a writable /dev/shm; and,
// through that program, a semaphore made under `name` with `count` if
// there is none, and a post to the one under `name`, opened at once and
// posted once the fault shim's `record`, if given, holds the parent's call
// of `after_call`; each tells whether it held. Removing one is removing its
// file.
std::filesystem::path semaphore_file(const std::string& name);
bool plant_semaphore(const std::string& name, unsigned count);
bool post_semaphore(const std::string& name, const std::filesystem::path& record = {},
                    const std::string& after_call = {});
void remove_semaphore(const std::string& name);

// `line` with each "{NAME}" token, a platform constant of
// platform_names.h ("{EAGAIN}", "{SIGKILL}"), replaced by this platform's
// number for it. An unknown name throws.
std::string with_platform_numbers(const std::string& line);

// What the harness sees of a run: it ended by itself within its limit with
// exactly `verdict` (its platform tokens expanded) and a newline on standard
// output, nothing on standard error, and exit status 0 for a PASS line and
// 1 for any other.
::testing::AssertionResult ended_with_verdict(const run_result& run, const std::string& verdict);
// Every one of `faults` applied to at least one recorded call.
::testing::AssertionResult applied_every_fault(const run_result& run,
                                               const std::vector<std::string>& faults);
// From the record: the parent made exactly one output call, after its fork
// if it forked; the child made none and wrote nothing to standard output or
// error; and no process called exit, which would write out a copy of the
// parent's output buffer.
::testing::AssertionResult printed_once_by_parent_after_fork(const run_result& run);
// Nothing the program started was still running once the grace after its
// end was over.
::testing::AssertionResult left_nothing_running(const run_result& run);
// From the record: errno changed only through the calls each process made,
// but for the reset to 0 right before a pre-clean, the parent's first call.
::testing::AssertionResult errno_changed_only_by_calls(const run_result& run);

// Whether `line` is one of the lines that a verdict table row's `pattern`
// stands for: the same text, but for each N after "=" standing for a
// decimal number with its sign, and each 0xNNNNNNNN for eight hexadecimal
// digits.
bool stands_for(std::string_view pattern, std::string_view line);

// The meaning the verdict table beside the runner gives `line`, from the
// first row whose line stands for it (N for any number, 0xNNNNNNNN for any
// word), or nothing when no row does.
std::optional<std::string> verdict_table_meaning(const std::string& line);

// One way to make a probe fail, and where and how it must stop. Its texts
// are pointers, so that a table of cases is data the compiler lays out,
// not code that builds it at every start of a test program: as strings,
// the tables were a fifth of the fault tests' compile. A text computed at
// start-up is kept by lasting().
struct fault_case {
  const char* name;
  std::initializer_list<const char*> faults;
  // The verdict line; "{errno}" stands for the error number that the stop
  // call left, for a step that failed by a count and not by an error, and
  // "{EAGAIN}", "{SIGKILL}" and the like for this platform's number of that
  // name; "{ms}" at its end stands for the time in milliseconds that the
  // probe measured.
  const char* verdict;
  // The parent's last call before its verdict: a failed run undoes nothing.
  const char* stop_function;
  int stop_nth = 1;
  // Whether the probe's named object, if it makes one, stays behind.
  bool leaves_object = true;
  // Whether the forked child may still be waiting once the parent has
  // stopped here, as the script lets it wait forever or in a call a rule
  // holds back: it is killed then; otherwise it must end by itself.
  bool child_waits_forever = false;

  friend void PrintTo(const fault_case& self, std::ostream* out) { *out << self.name; }
  friend void PrintTo(const fault_case* self, std::ostream* out) { *out << self->name; }
};

// `text`, kept until the program ends, for a row of a table of cases that
// is computed at start-up ("flags=" + hex_word(O_RDWR)).
const char* lasting(std::string text);
// A case's rules as the harness takes them.
std::vector<std::string> rules_of(std::initializer_list<const char*> faults);

// The rows of a table of cases, by address, as a suite's parameters.
// GoogleTest copies each parameter several times over as it registers the
// tests, at every start of a test program (once a test), and a row of
// strings costs a hundred times what its address does.
template <class Row, std::size_t N>
std::vector<const Row*> rows_of_table(const Row (&table)[N]) {
  std::vector<const Row*> rows;
  rows.reserve(N);
  for (const auto& row : table) {
    rows.push_back(&row);
  }
  return rows;
}
template <class Row>
std::vector<const Row*> rows_of_table(const std::vector<Row>& table) {
  std::vector<const Row*> rows;
  rows.reserve(table.size());
  for (const auto& row : table) {
    rows.push_back(&row);
  }
  return rows;
}

// Runs `probe` with the case's faults and a record, and checks that the run
// ended with the case's verdict, that every fault applied, that it printed
// once from the parent after its fork, that errno changed only through its
// calls, that the parent called nothing after its stop call but the one
// that printed the verdict, and that nothing it started outlived it unless
// the case says its child waits forever; and that the verdict table has a
// row for the line.
run_result check_fault_case(const std::string& probe, const fault_case& fault);

// A case whose run must also take at least `at_least` and less than
// `at_most`: a wait that ends at its budget, not before it and not in a
// hang.
struct bounded_case {
  fault_case fault;
  std::chrono::milliseconds at_least;
  std::chrono::milliseconds at_most;

  friend void PrintTo(const bounded_case* self, std::ostream* out) { *out << self->fault.name; }
};

// check_fault_case's checks, and the run's time within the case's bounds.
run_result check_bounded_case(const std::string& probe, const bounded_case& bounded);

// For a case whose stop call is a poll or ppoll of the one descriptor the
// probe waits on, timed by the clock: that the run ended with the case's
// verdict within its bounds, printed once from the parent after its fork,
// changed errno only through its calls, and, unless its child may still
// wait, that every fault applied and nothing it started outlived it, or
// else that the child had not ended; that the wait watched one descriptor,
// hidden where a never-ready rule hides it; and, unless the case passes,
// that the wait found nothing and only clock readings came between it and
// the verdict. The caller checks the wait's timeout, which is the probe's
// own.
run_result check_bounded_wait(const std::string& probe, const bounded_case& bounded);

// Runs `probe` over the shared-memory object under `name` that an earlier
// run left, larger than its own and full of ones, and checks that the
// pre-clean removed it, that the run worked on an object of its own whose
// first mapping read 0 and ended with `verdict`, and that it left nothing.
void check_removes_left_over_object(const std::string& probe, const std::string& name,
                                    const std::string& verdict);

// A probe that reaps a child, started with SIGCHLD ignored: the kernel
// reaps the child for it, so its own reap finds no child. The line it
// prints then ("{ECHILD}" for this platform's number), whether it makes a
// named object in /dev/shm, and whether that object stays behind.
struct sigchld_ignored_run {
  const char* probe;
  const char* line;
  bool makes_a_name = false;
  bool leaves_object = false;

  friend void PrintTo(const sigchld_ignored_run* self, std::ostream* out) { *out << self->probe; }
};
// Every probe that reaps a child, in the runner's order.
const std::vector<sigchld_ignored_run>& sigchld_ignored_runs();
// The run of `probe`, or none for a probe that reaps no child.
const sigchld_ignored_run* sigchld_ignored_run_of(const std::string& probe);

// Every probe this build made, by program name.
std::vector<std::string> all_probes();

// The implementation the suite runs on, when a preset runs it inside
// another kernel and names that kernel in PROBES_IMPLEMENTATION, and what
// that implementation was measured to do otherwise than Linux. Natively
// the name is empty and nothing differs. There a test expects the line
// the implementation really prints, and skips what a deviation puts out of
// its reach; nowhere else does a test change.
struct implementation_profile {
  std::string name;
  // Probes that print another line there, and that line ("{ENOSYS}" and
  // the like for this platform's numbers).
  std::map<std::string, std::string> probe_lines{};
  // System calls it fails with ENOSYS that tests use beyond the probes.
  std::vector<std::string> missing_calls{};
  // Clients that break there whatever else holds, and a part of the line
  // each prints.
  std::map<std::string, std::string> client_breaks{};
  // What run-probes says on standard error at every start there.
  std::vector<std::string> runner_notes{};
  // Whether each system call costs tens of microseconds: it traps into a
  // kernel in another process, or every instruction is translated.
  bool slow_system_calls = false;
  // Clients not run there, and why: each breaks there on its own, outside
  // the probes' facilities, or is not yet measured there.
  std::map<std::string, std::string> clients_left_out{};
};
const implementation_profile& implementation();
// How many times as long the harness's and the clients' bounds are here:
// where every system call is slow, a process started beside others takes
// seconds to start.
inline int time_scale() { return implementation().slow_system_calls ? 2 : 1; }
// The line `probe` prints when it passes here: its PASS line, or the
// implementation's own line for it.
std::string line_when_sound(const std::string& probe);
// Whether the implementation fails `call` with ENOSYS.
bool lacks_call(const std::string& call);
// Whether `run` of `probe` ended with the implementation's own line for it,
// having stopped where the implementation deviates, short of the steps a
// test wanted to reach.
bool stopped_by_deviation(const std::string& probe, const run_result& run);
// Ends a test as skipped where the implementation stopped `run` of `probe`
// at its deviation, short of the steps the test is about.
#define SKIP_IF_STOPPED_BY_DEVIATION(probe, run)                                     \
  if (stopped_by_deviation(probe, run))                                              \
  GTEST_SKIP() << implementation().name << " stops " << (probe) << " short of this " \
               << "test, with " << (run).out
// `err` without the notes run-probes gives at every start here.
std::string without_runner_notes(std::string err);
