// Unix sockets, the messages that pass descriptors over them, and the
// sealed memory files a display client passes: socket, bind, listen,
// getsockname, accept4, accept, connect, sendmsg, recvmsg, memfd_create,
// and the seal commands of fcntl.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <cstring>

#include "fault_shim.h"

using namespace shim;

namespace {

// The address a call names, as the record gives it: its family, whether
// it is an abstract name (a NUL after the family), and the name's bytes,
// each one that is no printable word character as '?'.
struct address_facts {
  // -1 stands for an address that is null or too short to hold a family; AF_UNSPEC is 0, so the
  // two stay distinct.
  int family = -1;
  int abstract = 0;
  char name[64] = "";
};

// Reads no more than `length` covers, since a Unix name need not end in NUL. Abstract "\0abc" has
// length 6, so path_length is 4, abstract is 1 and the name is "abc". An unnamed socket has length
// 2 and gives an empty name. A NUL counted in the length of a path shows as '?', so "/tmp/x" with
// length 9 is recorded as "/tmp/x?".
address_facts facts_of(const sockaddr* address, socklen_t length) {
  address_facts facts;
  if (address == nullptr || length < sizeof(sa_family_t)) {
    return facts;
  }
  facts.family = address->sa_family;
  if (facts.family != AF_UNIX) {
    return facts;
  }
  const auto* unix_address = reinterpret_cast<const sockaddr_un*>(address);
  // Cannot wrap, because lengths below sizeof(sa_family_t) have already returned.
  const size_t path_length = length - sizeof(sa_family_t);
  facts.abstract = path_length > 0 && unix_address->sun_path[0] == '\0' ? 1 : 0;
  size_t kept = 0;
  for (auto index = static_cast<size_t>(facts.abstract);
       index < path_length && kept + 1 < sizeof facts.name; ++index) {
    const char c = unix_address->sun_path[index];
    // A space or '=' inside a name would break up the record's key=value fields. Bytes from 0x80
    // up become '?' whether char is signed or not: they fail the first test if it is, the second
    // if it is not.
    facts.name[kept++] = c > ' ' && c < 0x7f && c != '=' ? c : '?';
  }
  facts.name[kept] = '\0';
  return facts;
}

// Calls `each` with every descriptor that the message's SCM_RIGHTS control
// messages carry.
template <typename Each>
void each_passed(const msghdr* message, Each each) {
  if (message == nullptr || message->msg_control == nullptr) {
    return;
  }
  for (const cmsghdr* control = CMSG_FIRSTHDR(message); control != nullptr;
       control = CMSG_NXTHDR(const_cast<msghdr*>(message), const_cast<cmsghdr*>(control))) {
    if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_RIGHTS) {
      continue;
    }
    // A forged length reaches no further than the control data does.
    const auto* data = CMSG_DATA(control);
    // Bytes from this message's data to the end of the control buffer. On a 64-bit system, two
    // descriptors in a 24-byte buffer start at offset 16, so room is 8 and count is 2; a cmsg_len
    // of 1000 still gives 2.
    const size_t room =
        message->msg_controllen -
        static_cast<size_t>(data - static_cast<const unsigned char*>(message->msg_control));
    // A cmsg_len smaller than the header would wrap in the subtraction, so it counts as no data.
    const size_t given = control->cmsg_len > CMSG_LEN(0) ? control->cmsg_len - CMSG_LEN(0) : 0;
    const size_t count = (given < room ? given : room) / sizeof(int);
    for (size_t index = 0; index < count; ++index) {
      int fd = -1;
      // Copied bytewise, as the control data is a plain byte array with no int object to point at.
      std::memcpy(&fd, data + index * sizeof(int), sizeof fd);
      each(fd);
    }
  }
}

// Counts descriptors, not control messages: one SCM_RIGHTS message with three descriptors gives 3.
// A null message gives 0.
int rights_count(const msghdr* message) {
  int count = 0;
  each_passed(message, [&](int) { ++count; });
  return count;
}

// Adds up the buffer sizes the caller offered, which may be more than the call then transfers. A
// null message gives 0.
size_t message_bytes(const msghdr* message) {
  size_t bytes = 0;
  for (size_t index = 0; message != nullptr && index < static_cast<size_t>(message->msg_iovlen);
       ++index) {
    bytes += message->msg_iov[index].iov_len;
  }
  return bytes;
}

// A descriptor made by accepting on `fd`, with the flags a rule leaves.
template <typename Accept>
int accept_connection(function_id function, int fd, int flags, Accept accept_call) {
  const rule* fault = take_fault(function, {.flags = flags});
  const int result = make_descriptor(fault, kind_socket, flags, accept_call);
  record(function, " fd=%d flags=0x%x result=%d", fd, flags, result);
  return result;
}

}  // namespace

namespace shim {

// F_ADD_SEALS carries its seals as an integer in the pointer-sized argument: F_SEAL_SHRINK |
// F_SEAL_GROW arrives as 6. For other commands the argument may be a real pointer, so they report
// 0.
long long fcntl_flags(int command, void* argument) {
  return command == F_ADD_SEALS ? static_cast<long long>(reinterpret_cast<intptr_t>(argument)) : 0;
}

// Only the seals go through flags_applied; any other argument must come back unchanged, since the
// kernel may follow it as a pointer.
void* fcntl_argument_applied(const rule* fault, int command, void* argument) {
  if (command != F_ADD_SEALS) {
    return argument;
  }
  return reinterpret_cast<void*>(flags_applied(fault, reinterpret_cast<intptr_t>(argument)));
}

}  // namespace shim

extern "C" {

int socket(int domain, int type, int protocol) noexcept {
  static constinit next_function<int (*)(int, int, int)> real_socket{"socket"};
  const rule* fault = take_fault(fn_socket, {.flags = type});
  // The type doubles as the flags, because SOCK_CLOEXEC and SOCK_NONBLOCK are or-ed into it. The
  // record keeps the type as asked.
  const int result = make_descriptor(fault, kind_socket, type, [&](int applied) {
    return real_socket(domain, applied, protocol);
  });
  record(fn_socket, " domain=%d type=0x%x protocol=%d result=%d", domain, type, protocol, result);
  return result;
}

int bind(int fd, const sockaddr* address, socklen_t length) noexcept {
  static constinit next_function<int (*)(int, const sockaddr*, socklen_t)> real_bind{"bind"};
  const rule* fault = take_fault(fn_bind, {.kinds = kinds_of(fd)});
  const int result = with_fault<int>(fault, [&] { return real_bind(fd, address, length); });
  const address_facts facts = facts_of(address, length);
  record(fn_bind, " fd=%d family=%d length=%u abstract=%d name=%s result=%d", fd, facts.family,
         static_cast<unsigned>(length), facts.abstract, facts.name, result);
  return result;
}

int listen(int fd, int backlog) noexcept {
  static constinit next_function<int (*)(int, int)> real_listen{"listen"};
  const rule* fault = take_fault(fn_listen, {.kinds = kinds_of(fd)});
  const int result = with_fault<int>(fault, [&] { return real_listen(fd, backlog); });
  record(fn_listen, " fd=%d backlog=%d result=%d", fd, backlog, result);
  return result;
}

int getsockname(int fd, sockaddr* address, socklen_t* length) noexcept {
  static constinit next_function<int (*)(int, sockaddr*, socklen_t*)> real_getsockname{
      "getsockname"};
  const rule* fault = take_fault(fn_getsockname, {.kinds = kinds_of(fd)});
  // Read before the call, which overwrites *length with the address's full size, even one larger
  // than the buffer.
  const socklen_t room = length != nullptr ? *length : 0;
  const int result = with_fault<int>(fault, [&] { return real_getsockname(fd, address, length); });
  // Only the reported length is forged; the address bytes stay as the real call wrote them.
  if (result == 0 && fault != nullptr && fault->action == act_size) {
    *length = static_cast<socklen_t>(fault->argument);
  }
  const socklen_t given = result == 0 ? *length : 0;
  // Limited to the caller's buffer: with room for 10 bytes and a reported or forged length of 200,
  // only 10 are read.
  const address_facts facts = facts_of(address, given < room ? given : room);
  record(fn_getsockname, " fd=%d room=%u length=%u family=%d abstract=%d result=%d", fd,
         static_cast<unsigned>(room), static_cast<unsigned>(given), facts.family, facts.abstract,
         result);
  return result;
}

// Not noexcept, as accept4 is a cancellation point and glibc cancels a thread by unwinding through
// its frames; a noexcept frame would end the process.
int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  static constinit next_function<int (*)(int, sockaddr*, socklen_t*, int)> real_accept4{"accept4"};
  return accept_connection(fn_accept4, fd, flags,
                           [&](int applied) { return real_accept4(fd, address, length, applied); });
}

int accept(int fd, sockaddr* address, socklen_t* length) {
  static constinit next_function<int (*)(int, sockaddr*, socklen_t*)> real_accept{"accept"};
  // Plain accept has no flags to change, so 0 is given and the lambda ignores what is applied.
  return accept_connection(fn_accept, fd, 0, [&](int) { return real_accept(fd, address, length); });
}

int connect(int fd, const sockaddr* address, socklen_t length) {
  static constinit next_function<int (*)(int, const sockaddr*, socklen_t)> real_connect{"connect"};
  const rule* fault = take_fault(fn_connect, {.kinds = kinds_of(fd)});
  const int result = with_fault<int>(fault, [&] { return real_connect(fd, address, length); });
  const address_facts facts = facts_of(address, length);
  record(fn_connect, " fd=%d family=%d length=%u abstract=%d result=%d", fd, facts.family,
         static_cast<unsigned>(length), facts.abstract, result);
  return result;
}

ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  static constinit next_function<ssize_t (*)(int, const msghdr*, int)> real_sendmsg{"sendmsg"};
  const rule* fault = take_fault(fn_sendmsg, {.kinds = kinds_of(fd)});
  // With act_count the caller is told that many bytes went out, while neither data nor descriptors
  // are sent.
  const ssize_t result =
      fault != nullptr && fault->action == act_count
          ? static_cast<ssize_t>(fault->argument)
          : with_fault<ssize_t>(fault, [&] { return real_sendmsg(fd, message, flags); });
  // The base pointer is followed only if the first buffer has a byte. Otherwise first_byte is -1,
  // printed as 0xffffffff, even if a later buffer holds data.
  const bool has_byte =
      message != nullptr && message->msg_iovlen > 0 && message->msg_iov[0].iov_len > 0;
  const int first_byte =
      has_byte ? *static_cast<const unsigned char*>(message->msg_iov[0].iov_base) : -1;
  record(fn_sendmsg, " fd=%d flags=0x%x bytes=%zu byte=0x%02x rights=%d result=%zd", fd, flags,
         message_bytes(message), first_byte, rights_count(message), result);
  return result;
}

ssize_t recvmsg(int fd, msghdr* message, int flags) {
  static constinit next_function<ssize_t (*)(int, msghdr*, int)> real_recvmsg{"recvmsg"};
  static constinit next_function<int (*)(int)> real_close{"close"};
  const rule* fault = take_fault(fn_recvmsg, {.kinds = kinds_of(fd), .flags = flags});
  ssize_t result = -1;
  // Fails without touching the socket, so a waiting message stays queued for the next call.
  if (fault != nullptr && fault->action == act_reject) {
    errno = EINVAL;
  } else {
    result = with_fault<ssize_t>(
        fault, [&] { return real_recvmsg(fd, message, flags_applied(fault, flags)); });
  }
  const bool dropped = fault != nullptr &&
                       (fault->action == act_drop_rights || fault->action == act_truncate_rights);
  if (result >= 0 && dropped) {
    // Closed by the real call: the program never saw them.
    const int saved_errno = errno;
    // The kernel has already installed these descriptors in the process, so hiding them alone
    // would leak them. This must come before msg_controllen is cleared, since the walk depends on
    // it.
    each_passed(message, [&](int passed) { real_close(passed); });
    errno = saved_errno;
    message->msg_controllen = 0;
    // MSG_CTRUNC is how the kernel reports control data that did not fit. With act_drop_rights the
    // flag is not added, and the loss is silent.
    if (fault->action == act_truncate_rights) {
      message->msg_flags |= MSG_CTRUNC;
    }
  }
  // CMSG_FIRSTHDR gives null below this size. Dropped rights leave a length of 0, so nothing is
  // forged after them.
  if (result >= 0 && message->msg_controllen >= sizeof(cmsghdr)) {
    cmsghdr* first = CMSG_FIRSTHDR(message);
    // Looks beyond `fault`, so level, type and length can be forged on the same header. The record
    // below counts rights after this, so a forged level gives rights=0 for that header.
    each_applied([&](const rule& forgery) {
      if (forgery.action == act_cmsg_level) {
        first->cmsg_level = static_cast<int>(forgery.argument);
      } else if (forgery.action == act_cmsg_type) {
        first->cmsg_type = static_cast<int>(forgery.argument);
      } else if (forgery.action == act_cmsg_len) {
        first->cmsg_len = static_cast<decltype(first->cmsg_len)>(forgery.argument);
      }
    });
  }
  // After a failure the message's output fields say nothing about this call, so zeros are
  // recorded.
  const bool received = result >= 0;
  record(fn_recvmsg, " fd=%d flags=0x%x result=%zd msg_flags=0x%x controllen=%zu rights=%d", fd,
         flags, result, received ? static_cast<unsigned>(message->msg_flags) : 0U,
         received ? static_cast<size_t>(message->msg_controllen) : 0,
         received ? rights_count(message) : 0);
  return result;
}

int memfd_create(const char* name, unsigned flags) noexcept {
  static constinit next_function<int (*)(const char*, unsigned)> real_memfd_create{"memfd_create"};
  const rule* fault = take_fault(fn_memfd_create, {.flags = flags});
  const int result = make_descriptor(
      fault, kind_memfd, flags, [&](unsigned applied) { return real_memfd_create(name, applied); });
  record(fn_memfd_create, " name=%s flags=0x%x result=%d", name, flags, result);
  return result;
}

}  // extern "C"
