// POSIX shared memory: one object opened twice and mapped once through each
// descriptor. A 32-bit word stored through the first mapping must be seen
// through the second.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "probe_contract.h"

extern const char facility_tag[] = "shm_open";

namespace {

constexpr const char* shm_name = "/vx_test_shm";
// No O_EXCL and no O_TRUNC: the pre-clean owns the name.
constexpr int create_flags = O_CREAT | O_RDWR;
constexpr int reopen_flags = O_RDWR;
constexpr mode_t object_mode = 0666;
constexpr off_t object_size = 4096;
constexpr size_t mapping_length = object_size;
constexpr int mapping_protection = PROT_READ | PROT_WRITE;
constexpr int mapping_flags = MAP_SHARED;
constexpr uint32_t test_word = 0xDEADBEEF;

}  // namespace

int main() {
  if (!pre_clean(shm_unlink, shm_name)) {
    fail_step("shm_unlink pre-clean");
    return 1;
  }
  const int first_descriptor = shm_open(shm_name, create_flags, object_mode);
  if (first_descriptor < 0) {
    fail_step("shm_open");
    return 1;
  }
  // Sized before the reopen, so both mappings lie wholly inside the object.
  if (ftruncate(first_descriptor, object_size) < 0) {
    fail_step("ftruncate");
    return 1;
  }
  const int second_descriptor = shm_open(shm_name, reopen_flags, object_mode);
  if (second_descriptor < 0) {
    fail_step("shm_open reopen");
    return 1;
  }
  void* const first_mapping =
      mmap(nullptr, mapping_length, mapping_protection, mapping_flags, first_descriptor, 0);
  if (first_mapping == MAP_FAILED) {
    fail_step("mmap first");
    return 1;
  }
  void* const second_mapping =
      mmap(nullptr, mapping_length, mapping_protection, mapping_flags, second_descriptor, 0);
  if (second_mapping == MAP_FAILED) {
    fail_step("mmap second");
    return 1;
  }

  // Volatile, so the load really reads the second mapping after the store
  // and is never folded into the stored constant.
  *static_cast<volatile uint32_t*>(first_mapping) = test_word;
  const uint32_t observed = *static_cast<volatile const uint32_t*>(second_mapping);
  if (observed != test_word) {
    std::printf("FAIL shm_open: observed=0x%08X\n", observed);
    return 1;
  }

  if (munmap(second_mapping, mapping_length) < 0) {
    fail_step("munmap second");
    return 1;
  }
  if (munmap(first_mapping, mapping_length) < 0) {
    fail_step("munmap first");
    return 1;
  }
  if (close(second_descriptor) < 0) {
    fail_step("close second");
    return 1;
  }
  if (close(first_descriptor) < 0) {
    fail_step("close");
    return 1;
  }
  if (shm_unlink(shm_name) < 0) {
    fail_step("shm_unlink");
    return 1;
  }
  std::puts("PASS shm_open");
  return 0;
}
