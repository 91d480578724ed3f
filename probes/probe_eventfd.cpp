// The event counter: two values, each written as 8 bytes to a non-blocking
// counter and read back unchanged. A read returns the whole count and resets
// it, so the second exchange sees only its own value.
#include <sys/eventfd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

#include "probe_contract.h"

extern const char facility_tag[] = "eventfd";

namespace {

// Non-blocking: a read that finds the count at 0 fails with EAGAIN at once.
constexpr int counter_flags = EFD_CLOEXEC | EFD_NONBLOCK;
constexpr unsigned long long first_value = 42;
constexpr unsigned long long second_value = 7;

}  // namespace

int main() {
  unsigned long long written = first_value;
  unsigned long long read_value = 0;

  const int counter = eventfd(0, counter_flags);
  FAIL_STEP_IF(counter < 0, "eventfd");
  FAIL_STEP_IF(write(counter, &written, sizeof written) != sizeof written, "write first");
  FAIL_STEP_IF(read(counter, &read_value, sizeof read_value) != sizeof read_value, "read first");
  if (read_value != written) {
    std::printf("FAIL eventfd: first read=%llu\n", read_value);
    return 1;
  }

  written = second_value;
  FAIL_STEP_IF(write(counter, &written, sizeof written) != sizeof written, "write second");
  FAIL_STEP_IF(read(counter, &read_value, sizeof read_value) != sizeof read_value, "read second");
  if (read_value != written) {
    std::printf("FAIL eventfd: second read=%llu\n", read_value);
    return 1;
  }

  FAIL_STEP_IF(close(counter) < 0, "close");
  std::puts("PASS eventfd");
  return 0;
}
