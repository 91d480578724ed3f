// The contract every probe follows: one verdict line on standard output,
// exit status 0 for PASS and 1 for any FAIL, and the error number of a
// failed call printed as the call left it.
#pragma once

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

// Each probe defines its facility tag, the word after PASS or FAIL in every
// line it prints.
extern const char facility_tag[];

// Prints the failing-step report for `label`. It is called as the very next
// thing after judging the failing call, and main then returns 1, so the
// error number printed is the one that call left; FAIL_STEP_IF does both.
inline void fail_step(const char* label) {
  const int error_number = errno;
  std::printf("FAIL %s: %s (errno=%d)\n", facility_tag, label, error_number);
}

// One step's check in one line: when `failed`, the judgement of the call
// just made, holds, main ends with the failing-step report for `label`.
// Nothing runs between the judgement and the report, so the error number
// printed is the one that call left.
#define FAIL_STEP_IF(failed, label) \
  do {                              \
    if (failed) {                   \
      fail_step(label);             \
      return 1;                     \
    }                               \
  } while (false)

// The ends of a pipe in the pair that pipe() fills: a probe that forks
// puts parent and child in order through pipes.
constexpr int read_end = 0;
constexpr int write_end = 1;

// A child ended cleanly when it exited normally with exit code 0; the raw
// wait status of any other end is what the probe reports.
inline bool exited_cleanly(int wait_status) {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

// Removes an object that an earlier failed run left under `name`. Finding
// nothing to remove is fine; any other failure of the unlink is not, and
// leaves its error number in errno for the caller's fail_step.
inline bool pre_clean(int (*unlink_call)(const char*), const char* name) {
  errno = 0;
  return unlink_call(name) >= 0 || errno == ENOENT;
}
