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
  FAIL_STEP_IF(!pre_clean(shm_unlink, shm_name), "shm_unlink pre-clean");
  const int first_descriptor = shm_open(shm_name, create_flags, object_mode);
  FAIL_STEP_IF(first_descriptor < 0, "shm_open");
  // Sized before the reopen, so both mappings lie wholly inside the object.
  FAIL_STEP_IF(ftruncate(first_descriptor, object_size) < 0, "ftruncate");
  const int second_descriptor = shm_open(shm_name, reopen_flags, object_mode);
  FAIL_STEP_IF(second_descriptor < 0, "shm_open reopen");
  void* const first_mapping =
      mmap(nullptr, mapping_length, mapping_protection, mapping_flags, first_descriptor, 0);
  FAIL_STEP_IF(first_mapping == MAP_FAILED, "mmap first");
  void* const second_mapping =
      mmap(nullptr, mapping_length, mapping_protection, mapping_flags, second_descriptor, 0);
  FAIL_STEP_IF(second_mapping == MAP_FAILED, "mmap second");

  // Volatile, so the load really reads the second mapping after the store
  // and is never folded into the stored constant.
  *static_cast<volatile uint32_t*>(first_mapping) = test_word;
  const uint32_t observed = *static_cast<volatile const uint32_t*>(second_mapping);
  if (observed != test_word) {
    std::printf("FAIL shm_open: observed=0x%08X\n", observed);
    return 1;
  }

  FAIL_STEP_IF(munmap(second_mapping, mapping_length) < 0, "munmap second");
  FAIL_STEP_IF(munmap(first_mapping, mapping_length) < 0, "munmap first");
  FAIL_STEP_IF(close(second_descriptor) < 0, "close second");
  FAIL_STEP_IF(close(first_descriptor) < 0, "close");
  FAIL_STEP_IF(shm_unlink(shm_name) < 0, "shm_unlink");
  std::puts("PASS shm_open");
  return 0;
}
