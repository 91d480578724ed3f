// Pipes, reads, writes, fcntl and closes; a read also forges an event
// counter's value or a signal-descriptor record. What fcntl's seal
// commands ask for is read in sockets.cpp.
#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "fault_shim.h"

using namespace shim;

namespace {

// Marked for exec, the descriptors close_range names stay open.
#ifdef CLOSE_RANGE_CLOEXEC
constexpr int close_range_cloexec = CLOSE_RANGE_CLOEXEC;
#else
constexpr int close_range_cloexec = 0;
#endif

ssize_t transfer(function_id function, int fd, void* buffer, size_t count) {
  static constinit next_function<ssize_t (*)(int, void*, size_t)> real_read{"read"};
  static constinit next_function<ssize_t (*)(int, const void*, size_t)> real_write{"write"};
  constexpr size_t counter_size = sizeof(uint64_t);
  const unsigned kinds = kinds_of(fd);
  const rule* fault = take_fault(function, {.kinds = kinds});
  forget_reported(fd);
  // An event counter fills 8 bytes of a larger buffer too (GLib reads it
  // 16 at a time); otherwise forging a counter or a signal record means
  // nothing for a transfer of another size.
  const bool counter_sized =
      count == counter_size || (count > counter_size && (kinds & kind_bit(kind_eventfd)) != 0);
  each_applied([&](const rule& applied) {
    const bool counter_forgery = applied.action == act_value || applied.action == act_no_reset;
    const bool record_forgery = applied.action == act_ssi_signo || applied.action == act_ssi_code;
    if ((counter_forgery && !counter_sized) ||
        (record_forgery && count != sizeof(signalfd_siginfo))) {
      malformed();
    }
  });
  ssize_t result = 0;
  if (fault != nullptr && fault->action == act_count) {
    result = static_cast<ssize_t>(fault->argument);
  } else if (fault != nullptr && fault->action == act_count_after) {
    // Made for real, so that a read waits for what it was to get.
    if (function == fn_read) {
      real_read(fd, buffer, count);
    } else {
      real_write(fd, buffer, count);
    }
    result = static_cast<ssize_t>(fault->argument);
  } else if (fault != nullptr && fault->action == act_value && function == fn_read &&
             counter_sized) {
    const auto forged = static_cast<uint64_t>(fault->argument);
    std::memcpy(buffer, &forged, counter_size);
    result = counter_size;
  } else if (fault != nullptr && fault->action == act_no_reset && function == fn_read) {
    result = real_read(fd, buffer, count);
    if (result == counter_size) {
      const int read_errno = errno;
      real_write(fd, buffer, counter_size);
      errno = read_errno;
    }
  } else if (function == fn_read) {
    result = with_fault<ssize_t>(fault, [&] { return real_read(fd, buffer, count); });
    if (result == sizeof(signalfd_siginfo)) {
      auto* record = static_cast<signalfd_siginfo*>(buffer);
      each_applied([&](const rule& forgery) {
        if (forgery.action == act_ssi_signo) {
          record->ssi_signo = static_cast<uint32_t>(forgery.argument);
        } else if (forgery.action == act_ssi_code) {
          record->ssi_code = static_cast<int32_t>(forgery.argument);
        }
      });
    }
  } else {
    result = with_fault<ssize_t>(fault, [&] { return real_write(fd, buffer, count); });
  }
  // What the transfer carried: the first byte, and an 8-byte counter whole.
  const bool moved = function == fn_write || result > 0;
  const int first_byte = count > 0 && moved ? *static_cast<const unsigned char*>(buffer) : -1;
  uint64_t counter = 0;
  if (count == counter_size && (function == fn_write || result == counter_size)) {
    std::memcpy(&counter, buffer, counter_size);
  }
  record(function, " fd=%d count=%zu byte=0x%02x value=%llu result=%zd", fd, count, first_byte,
         static_cast<unsigned long long>(counter), result);
  return result;
}

// fcntl with its one argument, an integer or a pointer as the command
// takes, passed on as the C library's own takes it.
// The seals of F_ADD_SEALS are its flags, which an ignore rule takes out.
template <typename Real>
int control(int fd, int command, void* argument, Real& real_fcntl) {
  const long long flags = fcntl_flags(command, argument);
  const rule* fault = take_fault(fn_fcntl, {.kinds = kinds_of(fd), .flags = flags});
  int result = with_fault<int>(fault, [&] {
    return real_fcntl(fd, command, fcntl_argument_applied(fault, command, argument));
  });
  if (result >= 0 && fault != nullptr && fault->action == act_value) {
    result = static_cast<int>(fault->argument);
  }
  // libwayland watches a copy of each descriptor it is given.
  if (result >= 0 && (command == F_DUPFD || command == F_DUPFD_CLOEXEC)) {
    learn_copy(result, fd);
  }
  record(fn_fcntl, " fd=%d cmd=%d flags=0x%llx result=%d", fd, command, flags, result);
  return result;
}

}  // namespace

int shim::close_descriptor_range(function_id function, unsigned first, unsigned last, int flags) {
  static constinit next_function<int (*)(unsigned, unsigned, int)> real_close_range{"close_range"};
  static constinit next_function<long (*)(long, ...)> real_syscall{"syscall"};
  const auto close_from_to = [&](unsigned from, unsigned to) {
    return function == fn_close_range
               ? real_close_range(from, to, flags)
               : static_cast<int>(real_syscall(static_cast<long>(SYS_close_range),
                                               static_cast<long>(from), static_cast<long>(to),
                                               static_cast<long>(flags)));
  };
  const rule* fault = take_fault(function);
  int result = 0;
  if (fault == nullptr || fault->action != act_untouched) {
    result = with_fault<int>(fault, [&] {
      // The range is made whole where the record is outside it, and around
      // the record where it is inside, so that a child's calls after it are
      // still recorded.
      const int record = own_record_fd();
      if (record < 0 || static_cast<unsigned>(record) < first ||
          static_cast<unsigned>(record) > last) {
        return close_from_to(first, last);
      }
      int made = 0;
      if (static_cast<unsigned>(record) > first) {
        made = close_from_to(first, static_cast<unsigned>(record) - 1);
      }
      if (made == 0 && static_cast<unsigned>(record) < last) {
        made = close_from_to(static_cast<unsigned>(record) + 1, last);
      }
      return made;
    });
    // What it closed has no kind any more; a mark for exec keeps it.
    if (result == 0 && (flags & close_range_cloexec) == 0) {
      for (long long fd = first; fd <= static_cast<long long>(last) && fd < tracked_descriptors;
           ++fd) {
        forget_descriptor(static_cast<int>(fd));
      }
    }
  }
  record(function, " first=%u last=%u flags=%d result=%d", first, last, flags, result);
  return result;
}

extern "C" {

int pipe(int fds[2]) noexcept {
  static constinit next_function<int (*)(int*)> real_pipe{"pipe"};
  const rule* fault = take_fault(fn_pipe);
  const int result = with_fault<int>(fault, [&] { return real_pipe(fds); });
  if (result < 0) {
    record(fn_pipe, " result=%d", result);
  } else {
    record(fn_pipe, " read_fd=%d write_fd=%d result=%d", fds[0], fds[1], result);
  }
  return result;
}

int pipe2(int fds[2], int flags) noexcept {
  static constinit next_function<int (*)(int*, int)> real_pipe2{"pipe2"};
  const rule* fault = take_fault(fn_pipe2, {.flags = flags});
  const int result =
      with_fault<int>(fault, [&] { return real_pipe2(fds, flags_applied(fault, flags)); });
  if (result < 0) {
    record(fn_pipe2, " flags=0x%x result=%d", flags, result);
  } else {
    record(fn_pipe2, " flags=0x%x read_fd=%d write_fd=%d result=%d", flags, fds[0], fds[1], result);
  }
  return result;
}

ssize_t read(int fd, void* buffer, size_t count) { return transfer(fn_read, fd, buffer, count); }

// The fortified read that _FORTIFY_SOURCE builds call instead of read.
ssize_t __read_chk(int fd, void* buffer, size_t count, size_t /*buffer_size*/) {
  return transfer(fn_read, fd, buffer, count);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  return transfer(fn_write, fd, const_cast<void*>(buffer), count);
}

int fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  static constinit next_function<int (*)(int, int, ...)> real_fcntl{"fcntl"};
  return control(fd, command, argument, real_fcntl);
}

// The large-file name that 32-bit builds with 64-bit offsets call.
int fcntl64(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  static constinit next_function<int (*)(int, int, ...)> real_fcntl64{"fcntl64"};
  return control(fd, command, argument, real_fcntl64);
}

int close_range(unsigned first, unsigned last, int flags) noexcept {
  return close_descriptor_range(fn_close_range, first, last, flags);
}

int close(int fd) {
  static constinit next_function<int (*)(int)> real_close{"close"};
  const rule* fault = take_fault(fn_close, {.kinds = kinds_of(fd)});
  const int result = with_fault<int>(fault, [&] {
    // Forgotten while still open, so that no other thread can have made a
    // descriptor of that number yet.
    forget_descriptor(fd);
    return real_close(fd);
  });
  record(fn_close, " fd=%d result=%d", fd, result);
  return result;
}

}  // extern "C"
