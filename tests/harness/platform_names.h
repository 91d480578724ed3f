// The platform constants that fault rules and expected verdict lines name,
// with this platform's values: error numbers, signal numbers and codes
// differ between ABIs (EAGAIN is 11 on x86-64, 35 on alpha; SIGUSR1 is 10,
// 16 on mips and hppa, 30 on alpha), and so do the descriptor flags, which
// are the file flags of the ABI (SFD_NONBLOCK is 04000 on x86-64, 0200 on
// mips). The fault shim includes this too, so it stays free of the C++
// runtime.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#if __has_include(<sys/pidfd.h>)
// This libc's header declares pidfd_open without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#else
// musl declares no pidfd calls; the kernel's flag is the file flag.
#define PIDFD_NONBLOCK O_NONBLOCK
#endif
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>

struct platform_name {
  const char* name;
  int value;
};

// Spelling each name from its constant keeps the two from drifting apart.
#define PLATFORM_NAME(constant) \
  platform_name { #constant, constant }

inline constexpr platform_name platform_names[] = {
    PLATFORM_NAME(EPERM),
    PLATFORM_NAME(ENOENT),
    PLATFORM_NAME(EINTR),
    PLATFORM_NAME(EIO),
    PLATFORM_NAME(EBADF),
    PLATFORM_NAME(ECHILD),
    PLATFORM_NAME(EAGAIN),
    PLATFORM_NAME(ENOMEM),
    PLATFORM_NAME(EACCES),
    PLATFORM_NAME(EFAULT),
    PLATFORM_NAME(ENODEV),
    PLATFORM_NAME(EINVAL),
    PLATFORM_NAME(ENFILE),
    PLATFORM_NAME(EMFILE),
    PLATFORM_NAME(EFBIG),
    PLATFORM_NAME(ENOSPC),
    PLATFORM_NAME(EPIPE),
    PLATFORM_NAME(ENOSYS),
    PLATFORM_NAME(EISDIR),
    PLATFORM_NAME(EROFS),
    PLATFORM_NAME(EOVERFLOW),
    PLATFORM_NAME(EILSEQ),
    PLATFORM_NAME(ETIMEDOUT),
    PLATFORM_NAME(SIGKILL),
    PLATFORM_NAME(SIGTERM),
    PLATFORM_NAME(SIGUSR1),
    PLATFORM_NAME(SIGUSR2),
    PLATFORM_NAME(SIGCHLD),
    PLATFORM_NAME(SIGBUS),
    PLATFORM_NAME(SI_USER),
    PLATFORM_NAME(SI_QUEUE),
    PLATFORM_NAME(SI_TKILL),
    PLATFORM_NAME(CLD_EXITED),
    PLATFORM_NAME(CLD_KILLED),
    PLATFORM_NAME(CLD_DUMPED),
    PLATFORM_NAME(SFD_CLOEXEC),
    PLATFORM_NAME(SFD_NONBLOCK),
    PLATFORM_NAME(TFD_CLOEXEC),
    PLATFORM_NAME(TFD_NONBLOCK),
    PLATFORM_NAME(TFD_TIMER_ABSTIME),
    PLATFORM_NAME(EFD_CLOEXEC),
    PLATFORM_NAME(EFD_NONBLOCK),
    PLATFORM_NAME(EFD_SEMAPHORE),
    PLATFORM_NAME(PIDFD_NONBLOCK),
    PLATFORM_NAME(ESRCH),
    PLATFORM_NAME(ENXIO),
    PLATFORM_NAME(E2BIG),
    PLATFORM_NAME(EBUSY),
    PLATFORM_NAME(EEXIST),
    PLATFORM_NAME(ENOTTY),
    PLATFORM_NAME(ESPIPE),
    PLATFORM_NAME(EROFS),
    PLATFORM_NAME(ERANGE),
    PLATFORM_NAME(EDEADLK),
    PLATFORM_NAME(ELOOP),
    PLATFORM_NAME(ECANCELED),
    PLATFORM_NAME(POLLPRI),
    PLATFORM_NAME(POLLOUT),
    PLATFORM_NAME(POLLERR),
    PLATFORM_NAME(POLLHUP),
    PLATFORM_NAME(POLLNVAL),
    PLATFORM_NAME(EPOLL_CLOEXEC),
    PLATFORM_NAME(EPOLL_CTL_MOD),
    PLATFORM_NAME(EPOLL_CTL_DEL),
    PLATFORM_NAME(POLLIN),
    PLATFORM_NAME(EADDRINUSE),
    PLATFORM_NAME(ECONNREFUSED),
    PLATFORM_NAME(EOPNOTSUPP),
    PLATFORM_NAME(ENOBUFS),
    PLATFORM_NAME(SOCK_CLOEXEC),
    PLATFORM_NAME(SOCK_NONBLOCK),
    PLATFORM_NAME(MSG_CMSG_CLOEXEC),
    PLATFORM_NAME(MSG_CTRUNC),
    PLATFORM_NAME(MFD_CLOEXEC),
    PLATFORM_NAME(O_CLOEXEC),
    PLATFORM_NAME(FD_CLOEXEC),
    PLATFORM_NAME(MFD_ALLOW_SEALING),
    PLATFORM_NAME(F_SEAL_SHRINK),
    PLATFORM_NAME(F_SEAL_GROW),
    PLATFORM_NAME(F_SEAL_SEAL),
    PLATFORM_NAME(SOL_SOCKET),
    PLATFORM_NAME(SCM_RIGHTS),
    PLATFORM_NAME(SCM_CREDENTIALS),
    PLATFORM_NAME(ECONNRESET),
};

#undef PLATFORM_NAME

// Finds the constant spelt by the `length` characters at `text`; false for
// a name not in the table.
inline bool find_platform_name(const char* text, size_t length, int& value) {
  for (const auto& entry : platform_names) {
    if (std::strlen(entry.name) == length && std::strncmp(entry.name, text, length) == 0) {
      value = entry.value;
      return true;
    }
  }
  return false;
}
