// Shared memory as a process pool shares it: an object made exclusively,
// sized, and found by a second opener through fstat, which maps the size
// it was told and sees what the first stored.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "probe_contract.h"

extern const char facility_tag[] = "shm_size";

namespace {

constexpr const char* shm_name = "/vx_test_shm_size";
constexpr int create_flags = O_CREAT | O_EXCL | O_RDWR;
constexpr int reopen_flags = O_RDWR;
constexpr mode_t create_mode = 0600;
constexpr off_t object_size = 4096;
constexpr int map_protection = PROT_READ | PROT_WRITE;
constexpr int map_flags = MAP_SHARED;
constexpr uint32_t stored_word = 0x5EEDC0DEU;

static_assert(sizeof(uint32_t) <= object_size);

}  // namespace

int main() {
  FAIL_STEP_IF(!pre_clean(shm_unlink, shm_name), "shm_unlink pre-clean");
  const int first = shm_open(shm_name, create_flags, create_mode);
  FAIL_STEP_IF(first < 0, "shm_open create");
  // Made, the second is not ours to judge by; its number is the call's
  // only when it failed.
  FAIL_STEP_IF(shm_open(shm_name, create_flags, create_mode) >= 0 || errno != EEXIST,
               "shm_open exclusive");
  FAIL_STEP_IF(ftruncate(first, object_size) < 0, "ftruncate");
  struct stat first_status;
  FAIL_STEP_IF(fstat(first, &first_status) < 0, "fstat first");
  if (first_status.st_size != object_size) {
    std::printf("FAIL shm_size: first size=%lld\n", static_cast<long long>(first_status.st_size));
    return 1;
  }
  const int second = shm_open(shm_name, reopen_flags, create_mode);
  FAIL_STEP_IF(second < 0, "shm_open reopen");
  struct stat second_status;
  FAIL_STEP_IF(fstat(second, &second_status) < 0, "fstat second");
  if (second_status.st_size != object_size) {
    std::printf("FAIL shm_size: second size=%lld\n", static_cast<long long>(second_status.st_size));
    return 1;
  }

  void* const first_map = mmap(nullptr, object_size, map_protection, map_flags, first, 0);
  FAIL_STEP_IF(first_map == MAP_FAILED, "mmap first");
  // The second opener knows the size only from fstat.
  const auto reported_size = static_cast<size_t>(second_status.st_size);
  void* const second_map = mmap(nullptr, reported_size, map_protection, map_flags, second, 0);
  FAIL_STEP_IF(second_map == MAP_FAILED, "mmap second");
  *static_cast<volatile uint32_t*>(first_map) = stored_word;
  const uint32_t observed = *static_cast<volatile uint32_t*>(second_map);
  if (observed != stored_word) {
    std::printf("FAIL shm_size: observed=0x%08X\n", observed);
    return 1;
  }

  FAIL_STEP_IF(munmap(second_map, reported_size) < 0, "munmap second");
  FAIL_STEP_IF(munmap(first_map, object_size) < 0, "munmap first");
  FAIL_STEP_IF(close(second) < 0, "close second");
  FAIL_STEP_IF(close(first) < 0, "close first");
  FAIL_STEP_IF(shm_unlink(shm_name) < 0, "shm_unlink");
  std::puts("PASS shm_size");
  return 0;
}
