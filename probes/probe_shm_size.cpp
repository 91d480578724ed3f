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
  if (!pre_clean(shm_unlink, shm_name)) {
    fail_step("shm_unlink pre-clean");
    return 1;
  }
  const int first = shm_open(shm_name, create_flags, create_mode);
  if (first < 0) {
    fail_step("shm_open create");
    return 1;
  }
  // Made, the second is not ours to judge by; its number is the call's
  // only when it failed.
  if (shm_open(shm_name, create_flags, create_mode) >= 0 || errno != EEXIST) {
    fail_step("shm_open exclusive");
    return 1;
  }
  if (ftruncate(first, object_size) < 0) {
    fail_step("ftruncate");
    return 1;
  }
  struct stat first_status;
  if (fstat(first, &first_status) < 0) {
    fail_step("fstat first");
    return 1;
  }
  if (first_status.st_size != object_size) {
    std::printf("FAIL shm_size: first size=%lld\n", static_cast<long long>(first_status.st_size));
    return 1;
  }
  const int second = shm_open(shm_name, reopen_flags, create_mode);
  if (second < 0) {
    fail_step("shm_open reopen");
    return 1;
  }
  struct stat second_status;
  if (fstat(second, &second_status) < 0) {
    fail_step("fstat second");
    return 1;
  }
  if (second_status.st_size != object_size) {
    std::printf("FAIL shm_size: second size=%lld\n", static_cast<long long>(second_status.st_size));
    return 1;
  }

  void* const first_map = mmap(nullptr, object_size, map_protection, map_flags, first, 0);
  if (first_map == MAP_FAILED) {
    fail_step("mmap first");
    return 1;
  }
  // The second opener knows the size only from fstat.
  const auto reported_size = static_cast<size_t>(second_status.st_size);
  void* const second_map = mmap(nullptr, reported_size, map_protection, map_flags, second, 0);
  if (second_map == MAP_FAILED) {
    fail_step("mmap second");
    return 1;
  }
  *static_cast<volatile uint32_t*>(first_map) = stored_word;
  const uint32_t observed = *static_cast<volatile uint32_t*>(second_map);
  if (observed != stored_word) {
    std::printf("FAIL shm_size: observed=0x%08X\n", observed);
    return 1;
  }

  if (munmap(second_map, reported_size) < 0) {
    fail_step("munmap second");
    return 1;
  }
  if (munmap(first_map, object_size) < 0) {
    fail_step("munmap first");
    return 1;
  }
  if (close(second) < 0) {
    fail_step("close second");
    return 1;
  }
  if (close(first) < 0) {
    fail_step("close first");
    return 1;
  }
  if (shm_unlink(shm_name) < 0) {
    fail_step("shm_unlink");
    return 1;
  }
  std::puts("PASS shm_size");
  return 0;
}
