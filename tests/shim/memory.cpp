// Shared-memory objects and mappings. Each call that takes a file offset
// or size also has its large-file name (mmap64, ftruncate64, fstat64),
// which libraries built for large files call: counted and recorded under
// the plain name, as the same call. musl's large-file names are macros for
// the plain calls, which leave it nothing more to interpose.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>

#include "fault_shim.h"

using namespace shim;

namespace {

// Whether a mapping's first word can be read without a fault: it allows
// reading, and a file behind it reaches past the offset.
bool has_first_word(int protection, int flags, int fd, long long offset) {
#ifdef fstat64
  // Looked up past the shim's own fstat, so that this probe is neither counted, failed nor
  // recorded as a call of the program's.
  static constinit next_function<int (*)(int, struct stat64*)> real_fstat64{"fstat"};
#else
  static constinit next_function<int (*)(int, struct stat64*)> real_fstat64{"fstat64"};
#endif
  if ((protection & PROT_READ) == 0) {
    return false;
  }
  // Anonymous memory has no file to end early, and its descriptor, often -1, must not be asked for
  // a size.
  if ((flags & MAP_ANONYMOUS) != 0) {
    return true;
  }
  struct stat64 status {};
  const int saved_errno = errno;
  // A regular file must hold all four bytes of the word: at offset 4096 a size of 4100 will do,
  // while with 4096 the read would raise SIGBUS. Anything but a regular file is taken to reach.
  const bool reaches =
      real_fstat64(fd, &status) == 0 && (!S_ISREG(status.st_mode) || status.st_size >= offset + 4);
  // The probe runs after the mapping is made, and its own failure must not replace the errno the
  // program sees.
  errno = saved_errno;
  return reaches;
}

// Both names of the call share this body. `truncate` is taken by reference so that the address
// found at the first call stays in the caller's static.
template <typename Offset, typename Truncate>
int truncate_descriptor(int fd, Offset length, Truncate& truncate) {
  const rule* fault = take_fault(fn_ftruncate, {.kinds = kinds_of(fd)});
  // A fail rule leaves the object's size alone; a fail-after rule changes it and still returns -1.
  const int result = with_fault<int>(fault, [&] { return truncate(fd, length); });
  record(fn_ftruncate, " fd=%d length=%lld result=%d", fd, static_cast<long long>(length), result);
  return result;
}

// Failure here is MAP_FAILED and not an int, so the rule is applied by hand instead of through
// with_fault.
template <typename Offset, typename Map>
void* map_memory(void* address, size_t length, int protection, int flags, int fd, Offset offset,
                 Map& map) {
  const rule* fault = take_fault(fn_mmap, {.kinds = kinds_of(fd)});
  void* result = MAP_FAILED;
  if (fault != nullptr && fault->action == act_fail) {
    errno = static_cast<int>(fault->argument);
  } else if (fault != nullptr && fault->action == act_word) {
    // A word rule gives the program a private page of its own, writable so that the word can be
    // stored whatever protection was asked for. The object behind `fd` is neither read nor
    // changed.
    result = map(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (result != MAP_FAILED) {
      *static_cast<uint32_t*>(result) = static_cast<uint32_t>(fault->argument);
    }
  } else {
    result = map(address, length, protection, flags, fd, offset);
  }
  const bool forged = fault != nullptr && fault->action == act_word;
  // Read through the mapping itself, so only where that cannot fault; a forged page is known to be
  // readable. A 0 in the record means either a zero word or one that was not read.
  const unsigned word =
      result != MAP_FAILED && (forged || has_first_word(protection, flags, fd, offset))
          ? *static_cast<const uint32_t*>(result)
          : 0;
  record(fn_mmap,
         " address=%s length=%zu prot=0x%x flags=0x%x fd=%d offset=%lld word=0x%08x result=%s",
         pointer_text(address).text, length, protection, flags, fd, static_cast<long long>(offset),
         word, pointer_text(result).text);
  return result;
}

template <typename Status, typename Stat>
int stat_descriptor(int fd, Status* status, Stat& stat) {
  const rule* fault = take_fault(fn_fstat, {.kinds = kinds_of(fd)});
  const int result = with_fault<int>(fault, [&] { return stat(fd, status); });
  // A failed call may have left `status` unfilled, so sizes are forged only on success. Each
  // applied size rule is carried out, not just the first rule that take_fault returned; with two,
  // the later one stands.
  if (result == 0) {
    each_applied([&](const rule& forgery) {
      if (forgery.action == act_size) {
        status->st_size = static_cast<decltype(status->st_size)>(forgery.argument);
      }
    });
  }
  // The size recorded is the one the program sees, forged or not, and -1 if the call failed.
  record(fn_fstat, " fd=%d size=%lld result=%d", fd,
         result == 0 ? static_cast<long long>(status->st_size) : -1LL, result);
  return result;
}

}  // namespace

extern "C" {

int shm_open(const char* name, int oflag, mode_t mode) noexcept {
  static constinit next_function<int (*)(const char*, int, mode_t)> real_shm_open{"shm_open"};
  const rule* fault = take_fault(fn_shm_open);
  // Learning the descriptor as kind_shm is what lets rules limited to that kind match later
  // ftruncate, mmap and fstat calls on it.
  const int result = make_descriptor(
      fault, kind_shm, oflag, [&](int applied) { return real_shm_open(name, applied, mode); });
  // Records the flags as the program gave them, even where an ignore rule took some out of the
  // real call.
  record(fn_shm_open, " name=%s oflag=0x%x mode=0%o result=%d", name, oflag, mode, result);
  return result;
}

int shm_unlink(const char* name) noexcept {
  static constinit next_function<int (*)(const char*)> real_shm_unlink{"shm_unlink"};
  const rule* fault = take_fault(fn_shm_unlink);
  // After a fail rule the name still exists; after a fail-after rule it may be gone although the
  // result is -1.
  const int result = with_fault<int>(fault, [&] { return real_shm_unlink(name); });
  record(fn_shm_unlink, " name=%s result=%d", name, result);
  return result;
}

int ftruncate(int fd, off_t length) noexcept {
  static constinit next_function<int (*)(int, off_t)> real_ftruncate{"ftruncate"};
  return truncate_descriptor(fd, length, real_ftruncate);
}

#ifndef ftruncate64
// Left out where the name is a macro for ftruncate, since this would then define that function
// twice.
int ftruncate64(int fd, off64_t length) noexcept {
  static constinit next_function<int (*)(int, off64_t)> real_ftruncate64{"ftruncate64"};
  return truncate_descriptor(fd, length, real_ftruncate64);
}
#endif

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) noexcept {
  static constinit next_function<void* (*)(void*, size_t, int, int, int, off_t)> real_mmap{"mmap"};
  return map_memory(address, length, protection, flags, fd, offset, real_mmap);
}

#ifndef mmap64
void* mmap64(void* address, size_t length, int protection, int flags, int fd,
             off64_t offset) noexcept {
  static constinit next_function<void* (*)(void*, size_t, int, int, int, off64_t)> real_mmap64{
      "mmap64"};
  return map_memory(address, length, protection, flags, fd, offset, real_mmap64);
}
#endif

int munmap(void* address, size_t length) noexcept {
  static constinit next_function<int (*)(void*, size_t)> real_munmap{"munmap"};
  // An address names no descriptor, so no kind is given and a rule limited to one does not apply
  // here.
  const rule* fault = take_fault(fn_munmap);
  const int result = with_fault<int>(fault, [&] { return real_munmap(address, length); });
  record(fn_munmap, " address=%s length=%zu result=%d", pointer_text(address).text, length, result);
  return result;
}

int fstat(int fd, struct stat* status) noexcept {
  static constinit next_function<int (*)(int, struct stat*)> real_fstat{"fstat"};
  return stat_descriptor(fd, status, real_fstat);
}

#ifndef fstat64
int fstat64(int fd, struct stat64* status) noexcept {
  static constinit next_function<int (*)(int, struct stat64*)> real_fstat64{"fstat64"};
  return stat_descriptor(fd, status, real_fstat64);
}
#endif

}  // extern "C"
