// The display connection of a compositor and its clients: a listening Unix
// stream socket, made non-blocking and close-on-exec, at a name of its own
// in the abstract namespace (nothing in the file system, so nothing is
// left behind even by a kill). A forked child connects once the parent
// waits for it, is let go once the parent has seen the accepted socket
// empty, and passes a sealed memory file with one byte of data through
// SCM_RIGHTS, as a client passes its shared-memory pool. The parent
// accepts with SOCK_CLOEXEC and SOCK_NONBLOCK, receives with
// MSG_CMSG_CLOEXEC, and must find the descriptor close-on-exec, sealed
// against shrinking, of the size given and showing through a shared
// mapping the word the child wrote. The child ends once it has the
// parent's reply, and the parent sees that end on the socket. Every wait
// is bounded, the child's too.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "probe_contract.h"

extern const char facility_tag[] = "fd_passing";

namespace {

constexpr int socket_domain = AF_UNIX;
constexpr int listener_type = SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK;
// The client's end blocks, as a display client's does; it never waits
// but in poll.
constexpr int client_type = SOCK_STREAM | SOCK_CLOEXEC;
constexpr int accept_flags = SOCK_CLOEXEC | SOCK_NONBLOCK;
// An abstract name, a NUL and then these bytes: nothing in the file
// system, gone with the socket even after a kill. The process ID keeps
// two runs at once apart.
constexpr char name_prefix[] = "fd_passing.";
constexpr size_t name_prefix_length = sizeof name_prefix - 1;
constexpr unsigned decimal_base = 10;
constexpr short watched_events = POLLIN;
constexpr int wait_budget_ms = 1000;
// The child gives up sooner than the parent waits for it, so that the
// parent sees a child that gave up end, and learns its status.
constexpr int child_budget_ms = 500;
// The child connects only this long after it starts, so that the parent
// is already waiting for it: a wait that returns without waiting then
// finds no connection, whichever process the system runs first.
constexpr timespec connect_delay = {.tv_sec = 0, .tv_nsec = 50000000L};
constexpr const char* pool_name = "fd_passing_pool";
constexpr unsigned pool_flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
constexpr off_t pool_size = 4096;
constexpr off_t shrunk_size = pool_size / 2;
constexpr int required_seals = F_SEAL_SHRINK;
constexpr uint32_t pool_word = 0x5CA1AB1EU;
constexpr char go_byte = 'G';
constexpr char pool_byte = 'P';
constexpr char reply_byte = 'R';
// As a display connection sends: a peer already gone gives EPIPE, where
// a plain write would end the sender by SIGPIPE.
constexpr int send_flags = MSG_NOSIGNAL;
constexpr int receive_flags = MSG_CMSG_CLOEXEC;
constexpr socklen_t rights_length = CMSG_LEN(sizeof(int));

// Room for exactly one descriptor's control message, aligned as one.
union rights_buffer {
  char bytes[CMSG_SPACE(sizeof(int))];
  cmsghdr header;
};

enum child_exit_code : int {
  child_passed = 0,
  child_socket_failed = 1,
  child_connect_failed = 2,
  child_go_not_received = 3,
  child_memfd_failed = 4,
  child_not_close_on_exec = 5,
  child_ftruncate_failed = 6,
  child_mmap_failed = 7,
  child_munmap_failed = 8,
  child_seal_failed = 9,
  child_sendmsg_failed = 10,
  child_close_failed = 11,
  child_reply_not_received = 12,
};

// Writes the decimal digits of `number` at `at`, and says how many.
size_t write_decimal(char* at, unsigned number) {
  char digits[sizeof number * 3];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % decimal_base);
    number /= decimal_base;
  } while (number != 0);
  for (size_t index = 0; index < count; ++index) {
    at[index] = digits[count - 1 - index];
  }
  return count;
}

// Whether one byte equal to `expected` came on `fd` within the budget.
bool received_byte(int fd, char expected) {
  pollfd watched = {.fd = fd, .events = watched_events, .revents = 0};
  char received = 0;
  return poll(&watched, 1, child_budget_ms) == 1 &&
         read(fd, &received, sizeof received) == sizeof received && received == expected;
}

// Whether one byte went out on `fd`.
bool sent_byte(int fd, char byte) {
  char data = byte;
  iovec data_vector = {.iov_base = &data, .iov_len = sizeof data};
  msghdr message = {};
  message.msg_iov = &data_vector;
  message.msg_iovlen = 1;
  return sendmsg(fd, &message, send_flags) == sizeof data;
}

// The child's whole script, silent: it says how far it came only by its
// exit code. A parent that ends early closes the connection, and every
// wait here ends then, or at its budget.
[[noreturn]] void run_child(const sockaddr_un& address, socklen_t address_length) {
  nanosleep(&connect_delay, nullptr);
  const int connection = socket(socket_domain, client_type, 0);
  if (connection < 0) {
    std::_Exit(child_socket_failed);
  }
  if (connect(connection, reinterpret_cast<const sockaddr*>(&address), address_length) < 0) {
    std::_Exit(child_connect_failed);
  }
  if (!received_byte(connection, go_byte)) {
    std::_Exit(child_go_not_received);
  }
  const int pool = memfd_create(pool_name, pool_flags);
  if (pool < 0) {
    std::_Exit(child_memfd_failed);
  }
  const int pool_descriptor_flags = fcntl(pool, F_GETFD);
  if (pool_descriptor_flags < 0 || (pool_descriptor_flags & FD_CLOEXEC) == 0) {
    std::_Exit(child_not_close_on_exec);
  }
  if (ftruncate(pool, pool_size) < 0) {
    std::_Exit(child_ftruncate_failed);
  }
  void* mapped = mmap(nullptr, pool_size, PROT_READ | PROT_WRITE, MAP_SHARED, pool, 0);
  if (mapped == MAP_FAILED) {
    std::_Exit(child_mmap_failed);
  }
  *static_cast<volatile uint32_t*>(mapped) = pool_word;
  if (munmap(mapped, pool_size) < 0) {
    std::_Exit(child_munmap_failed);
  }
  if (fcntl(pool, F_ADD_SEALS, required_seals) < 0) {
    std::_Exit(child_seal_failed);
  }
  char data = pool_byte;
  iovec data_vector = {.iov_base = &data, .iov_len = sizeof data};
  rights_buffer rights;
  std::memset(&rights, 0, sizeof rights);
  msghdr message = {};
  message.msg_iov = &data_vector;
  message.msg_iovlen = 1;
  message.msg_control = rights.bytes;
  message.msg_controllen = sizeof rights.bytes;
  cmsghdr* control = CMSG_FIRSTHDR(&message);
  control->cmsg_level = SOL_SOCKET;
  control->cmsg_type = SCM_RIGHTS;
  control->cmsg_len = rights_length;
  std::memcpy(CMSG_DATA(control), &pool, sizeof pool);
  if (sendmsg(connection, &message, send_flags) != sizeof data) {
    std::_Exit(child_sendmsg_failed);
  }
  if (close(pool) < 0) {
    std::_Exit(child_close_failed);
  }
  std::_Exit(received_byte(connection, reply_byte) ? child_passed : child_reply_not_received);
}

// A descriptor the probe made, and the flags fcntl must show on it.
struct made_descriptor {
  const char* name;
  const char* status_flags_label;
  const char* descriptor_flags_label;
  int descriptor;
};

}  // namespace

int main() {
  const int listener = socket(socket_domain, listener_type, 0);
  FAIL_STEP_IF(listener < 0, "socket");
  sockaddr_un address = {};
  address.sun_family = socket_domain;
  std::memcpy(address.sun_path + 1, name_prefix, name_prefix_length);
  const size_t name_length =
      name_prefix_length +
      write_decimal(address.sun_path + 1 + name_prefix_length, static_cast<unsigned>(getpid()));
  const auto bound_length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_length);
  FAIL_STEP_IF(bind(listener, reinterpret_cast<const sockaddr*>(&address), bound_length) < 0,
               "bind");
  FAIL_STEP_IF(listen(listener, 1) < 0, "listen");
  // The name as the kernel gives it back, which the child connects to.
  std::memset(&address, 0, sizeof address);
  socklen_t address_length = sizeof address;
  FAIL_STEP_IF(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &address_length) < 0,
               "getsockname");
  if (address_length <= offsetof(sockaddr_un, sun_path) + 1 || address_length > sizeof address) {
    std::printf("FAIL fd_passing: address length=%u\n", static_cast<unsigned>(address_length));
    return 1;
  }

  const pid_t child = fork();
  FAIL_STEP_IF(child < 0, "fork");
  if (child == 0) {
    run_child(address, address_length);
  }

  pollfd watched = {.fd = listener, .events = watched_events, .revents = 0};
  int ready = poll(&watched, 1, wait_budget_ms);
  FAIL_STEP_IF(ready < 0, "poll listener");
  if (ready != 1) {
    std::printf("FAIL fd_passing: listener ready=%d\n", ready);
    return 1;
  }
  const int accepted = accept4(listener, nullptr, nullptr, accept_flags);
  FAIL_STEP_IF(accepted < 0, "accept4");
  // A compositor reads its clients only once its loop reports them; a
  // read that blocked would stop it for every client, and a socket kept
  // across exec leaks into every program it starts.
  const made_descriptor made[] = {
      {"listener", "fcntl F_GETFL listener", "fcntl F_GETFD listener", listener},
      {"accepted", "fcntl F_GETFL accepted", "fcntl F_GETFD accepted", accepted},
  };
  for (const made_descriptor& each : made) {
    const int status_flags = fcntl(each.descriptor, F_GETFL);
    FAIL_STEP_IF(status_flags < 0, each.status_flags_label);
    if ((status_flags & O_NONBLOCK) == 0) {
      std::printf("FAIL fd_passing: %s not non-blocking flags=0x%08X\n", each.name,
                  static_cast<unsigned>(status_flags));
      return 1;
    }
    const int descriptor_flags = fcntl(each.descriptor, F_GETFD);
    FAIL_STEP_IF(descriptor_flags < 0, each.descriptor_flags_label);
    if ((descriptor_flags & FD_CLOEXEC) == 0) {
      std::printf("FAIL fd_passing: %s not close-on-exec flags=0x%08X\n", each.name,
                  static_cast<unsigned>(descriptor_flags));
      return 1;
    }
  }
  // The child sends nothing before its go byte. A read that blocked here
  // all the same ends at the child's budget, with its end of file.
  char received = 0;
  const ssize_t empty_read = read(accepted, &received, sizeof received);
  if (empty_read >= 0) {
    std::printf("FAIL fd_passing: empty read=%zd\n", empty_read);
    return 1;
  }
  FAIL_STEP_IF(errno != EAGAIN, "empty read");
  FAIL_STEP_IF(!sent_byte(accepted, go_byte), "send go");

  watched = {.fd = accepted, .events = watched_events, .revents = 0};
  ready = poll(&watched, 1, wait_budget_ms);
  FAIL_STEP_IF(ready < 0, "poll message");
  if (ready != 1) {
    std::printf("FAIL fd_passing: message ready=%d\n", ready);
    return 1;
  }
  char data = 0;
  iovec data_vector = {.iov_base = &data, .iov_len = sizeof data};
  rights_buffer rights;
  std::memset(&rights, 0, sizeof rights);
  msghdr message = {};
  message.msg_iov = &data_vector;
  message.msg_iovlen = 1;
  message.msg_control = rights.bytes;
  message.msg_controllen = sizeof rights.bytes;
  const ssize_t message_size = recvmsg(accepted, &message, receive_flags);
  FAIL_STEP_IF(message_size < 0, "recvmsg");
  // End of file: the child ended without sending, and its status says
  // where it stopped.
  if (message_size == 0) {
    int early_status = 0;
    FAIL_STEP_IF(waitpid(child, &early_status, 0) < 0, "waitpid");
    std::printf("FAIL fd_passing: child status=%d\n", early_status);
    return 1;
  }
  if ((message.msg_flags & MSG_CTRUNC) != 0) {
    // Without the receive's own flag, which Linux gives back and others
    // do not.
    std::printf("FAIL fd_passing: msg_flags=0x%08X\n",
                static_cast<unsigned>(message.msg_flags & ~receive_flags));
    return 1;
  }
  const cmsghdr* control = CMSG_FIRSTHDR(&message);
  if (control == nullptr) {
    std::puts("FAIL fd_passing: control messages=0");
    return 1;
  }
  if (control->cmsg_level != SOL_SOCKET) {
    std::printf("FAIL fd_passing: cmsg_level=%d\n", control->cmsg_level);
    return 1;
  }
  if (control->cmsg_type != SCM_RIGHTS) {
    std::printf("FAIL fd_passing: cmsg_type=%d\n", control->cmsg_type);
    return 1;
  }
  if (control->cmsg_len != rights_length) {
    std::printf("FAIL fd_passing: cmsg_len=%zu\n", static_cast<size_t>(control->cmsg_len));
    return 1;
  }
  int pool = -1;
  std::memcpy(&pool, CMSG_DATA(control), sizeof pool);

  const int pool_descriptor_flags = fcntl(pool, F_GETFD);
  FAIL_STEP_IF(pool_descriptor_flags < 0, "fcntl F_GETFD received");
  if ((pool_descriptor_flags & FD_CLOEXEC) == 0) {
    std::printf("FAIL fd_passing: received not close-on-exec flags=0x%08X\n",
                static_cast<unsigned>(pool_descriptor_flags));
    return 1;
  }
  const int seals = fcntl(pool, F_GET_SEALS);
  FAIL_STEP_IF(seals < 0, "fcntl F_GET_SEALS");
  if ((seals & required_seals) != required_seals) {
    std::printf("FAIL fd_passing: seals=0x%08X\n", static_cast<unsigned>(seals));
    return 1;
  }
  struct stat status = {};
  FAIL_STEP_IF(fstat(pool, &status) < 0, "fstat");
  if (status.st_size != pool_size) {
    std::printf("FAIL fd_passing: size=%lld\n", static_cast<long long>(status.st_size));
    return 1;
  }
  const void* mapped = mmap(nullptr, pool_size, PROT_READ, MAP_SHARED, pool, 0);
  FAIL_STEP_IF(mapped == MAP_FAILED, "mmap");
  const uint32_t observed = *static_cast<const volatile uint32_t*>(mapped);
  if (observed != pool_word) {
    std::printf("FAIL fd_passing: observed=0x%08X\n", static_cast<unsigned>(observed));
    return 1;
  }
  FAIL_STEP_IF(munmap(const_cast<void*>(mapped), pool_size) < 0, "munmap");
  // Unmapped first: a shrink that the seal let through would take the
  // page from under a mapping.
  const int shrunk = ftruncate(pool, shrunk_size);
  if (shrunk == 0) {
    std::printf("FAIL fd_passing: sealed shrink result=%d\n", shrunk);
    return 1;
  }
  FAIL_STEP_IF(errno != EPERM, "sealed shrink");

  FAIL_STEP_IF(!sent_byte(accepted, reply_byte), "send reply");
  watched = {.fd = accepted, .events = watched_events, .revents = 0};
  ready = poll(&watched, 1, wait_budget_ms);
  FAIL_STEP_IF(ready < 0, "poll end");
  if (ready != 1) {
    std::printf("FAIL fd_passing: end ready=%d\n", ready);
    return 1;
  }
  // A display server takes a client's end from the hang-up its loop
  // reports; read as a failed read instead, it is logged as an error.
  if ((watched.revents & POLLHUP) == 0) {
    std::printf("FAIL fd_passing: end revents=0x%08X\n", static_cast<unsigned>(watched.revents));
    return 1;
  }
  // The connection's end is the child's exit: the wait cannot block long.
  // Reaped before the end is read, so that a child that stopped early is
  // told by its status, where its reset connection would tell nothing.
  int wait_status = 0;
  FAIL_STEP_IF(waitpid(child, &wait_status, 0) < 0, "waitpid");
  if (!exited_cleanly(wait_status)) {
    std::printf("FAIL fd_passing: child status=%d\n", wait_status);
    return 1;
  }
  const ssize_t end_read = read(accepted, &received, sizeof received);
  FAIL_STEP_IF(end_read < 0, "end read");
  if (end_read != 0) {
    std::printf("FAIL fd_passing: end read=%zd\n", end_read);
    return 1;
  }

  FAIL_STEP_IF(close(pool) < 0, "close received");
  FAIL_STEP_IF(close(accepted) < 0, "close accepted");
  FAIL_STEP_IF(close(listener) < 0, "close listener");
  std::puts("PASS fd_passing");
  return 0;
}
