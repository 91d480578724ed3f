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
  if (counter < 0) {
    fail_step("eventfd");
    return 1;
  }
  if (write(counter, &written, sizeof written) != sizeof written) {
    fail_step("write first");
    return 1;
  }
  if (read(counter, &read_value, sizeof read_value) != sizeof read_value) {
    fail_step("read first");
    return 1;
  }
  if (read_value != written) {
    std::printf("FAIL eventfd: first read=%llu\n", read_value);
    return 1;
  }

  written = second_value;
  if (write(counter, &written, sizeof written) != sizeof written) {
    fail_step("write second");
    return 1;
  }
  if (read(counter, &read_value, sizeof read_value) != sizeof read_value) {
    fail_step("read second");
    return 1;
  }
  if (read_value != written) {
    std::printf("FAIL eventfd: second read=%llu\n", read_value);
    return 1;
  }

  if (close(counter) < 0) {
    fail_step("close");
    return 1;
  }
  std::puts("PASS eventfd");
  return 0;
}
