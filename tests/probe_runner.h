// Runs a probe binary as a child process, bounded in time, optionally with
// the fault shim preloaded, and collects what it printed and the calls the
// shim recorded.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

// One call as the shim recorded it.
struct recorded_call {
  std::string side;  // "parent" or "child"
  std::string function;
  std::map<std::string, std::string> fields;

  [[nodiscard]] std::string field(const std::string& key) const;
  [[nodiscard]] long number(const std::string& key) const;
  [[nodiscard]] bool faulted() const { return fields.contains("fault"); }
};

struct run_options {
  std::vector<std::string>
      faults{};  // shim rules; the shim is preloaded when any is given or record is set
  bool record = false;
  bool stdout_to_file = false;
  std::chrono::milliseconds time_limit{std::chrono::seconds(10)};
  // Called once with the probe's process ID while it runs.
  std::function<void(pid_t)> while_running{};
};

struct run_result {
  bool timed_out = false;
  bool exited = false;
  int exit_code = -1;
  int signal = 0;
  std::string out;
  std::string err;
  std::vector<recorded_call> calls;
  std::chrono::milliseconds elapsed{};

  [[nodiscard]] std::vector<recorded_call> calls_of(const std::string& side) const;
};

std::string probe_path(const std::string& probe);
run_result run_probe(const std::string& probe, const run_options& options = {});

// The contract every run keeps: it ended by itself within its limit with
// exactly `verdict` and a newline on standard output, nothing on standard
// error, exit status 0 for a PASS line and 1 for any other. With a record it
// also checks that every fault rule was applied, that the parent printed
// once and not before its fork, that a forked child printed nothing, and
// that neither called exit.
::testing::AssertionResult kept_contract(const run_result& run, const std::string& verdict,
                                         const run_options& options);

// Every probe this build made, by program name.
std::vector<std::string> all_probes();
