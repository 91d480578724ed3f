// Shared-memory objects and mappings.
#include <fcntl.h>
#include <sys/mman.h>

#include <cstdint>

#include "fault_shim.h"

using namespace shim;

extern "C" {

int shm_open(const char* name, int oflag, mode_t mode) noexcept {
  // The initializer runs once, on the first call. RTLD_NEXT finds the next definition after this
  // one, so the real call does not come back here.
  static auto real_shm_open = real<int (*)(const char*, int, mode_t)>("shm_open");
  const rule* fault = take_fault(fn_shm_open);
  // A fail rule skips the real call, so no object is made. A fail-after rule lets it happen and
  // then hides the result: the object exists and its descriptor stays open, though the caller sees
  // -1.
  const int result = with_fault<int>(fault, [&] { return real_shm_open(name, oflag, mode); });
  record(fn_shm_open, " name=%s oflag=0x%x mode=0%o result=%d", name, oflag, mode, result);
  return result;
}

int shm_unlink(const char* name) noexcept {
  static auto real_shm_unlink = real<int (*)(const char*)>("shm_unlink");
  const rule* fault = take_fault(fn_shm_unlink);
  const int result = with_fault<int>(fault, [&] { return real_shm_unlink(name); });
  record(fn_shm_unlink, " name=%s result=%d", name, result);
  return result;
}

int ftruncate(int fd, off_t length) noexcept {
  static auto real_ftruncate = real<int (*)(int, off_t)>("ftruncate");
  const rule* fault = take_fault(fn_ftruncate);
  const int result = with_fault<int>(fault, [&] { return real_ftruncate(fd, length); });
  record(fn_ftruncate, " fd=%d length=%lld result=%d", fd, static_cast<long long>(length), result);
  return result;
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) noexcept {
  static auto real_mmap = real<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
  const rule* fault = take_fault(fn_mmap);
  void* result = MAP_FAILED;
  // Failure here is MAP_FAILED, a pointer, which the -1 of with_fault cannot stand for, so the
  // rule is applied by hand.
  if (fault != nullptr && fault->action == act_fail) {
    errno = static_cast<int>(fault->argument);
  } else if (fault != nullptr && fault->action == act_word) {
    result = real_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (result != MAP_FAILED) {
      *static_cast<uint32_t*>(result) = static_cast<uint32_t>(fault->argument);
    }
  } else {
    result = real_mmap(address, length, protection, flags, fd, offset);
  }
  // A failed mapping has no memory to read and is recorded as word 0. Otherwise the first word is
  // read, so the mapping must be readable.
  const unsigned word = result == MAP_FAILED ? 0 : *static_cast<const uint32_t*>(result);
  record(fn_mmap,
         " address=%p length=%zu prot=0x%x flags=0x%x fd=%d offset=%lld word=0x%08x result=%p",
         address, length, protection, flags, fd, static_cast<long long>(offset), word, result);
  return result;
}

int munmap(void* address, size_t length) noexcept {
  static auto real_munmap = real<int (*)(void*, size_t)>("munmap");
  const rule* fault = take_fault(fn_munmap);
  const int result = with_fault<int>(fault, [&] { return real_munmap(address, length); });
  record(fn_munmap, " address=%p length=%zu result=%d", address, length, result);
  return result;
}

}  // extern "C"
