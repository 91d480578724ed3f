// probe_fd_passing against a system made wrong one call at a time by the
// shim, the bounds of its waits, and its call script.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstddef>

#include "harness.h"

// In a namespace of its own: the fault tests are built several files to a
// unit.
namespace fd_passing_probe {
namespace {

using std::chrono::milliseconds;

class FdPassingFailure : public ::testing::TestWithParam<const fault_case*> {};

// A parent that stops closes its end of the connection, and the child's
// bounded waits end with it: no case leaves the child behind.
TEST_P(FdPassingFailure, StopsAtTheFailedStepWithItsLine) {
  check_fault_case("probe_fd_passing", *GetParam());
}

// The parent's fcntl calls, in order: status and descriptor flags of the
// listener (#1, #2) and of the accepted socket (#3, #4), then the
// received descriptor's flags (#5) and its seals (#6).
// clang-format off
const fault_case fd_passing_failure_cases[] = {
    // A failed call: its step label and the error number the call left.
    {"Socket", {"socket=fail:EMFILE"}, "FAIL fd_passing: socket (errno={EMFILE})", "socket"},
    {"Bind", {"bind=fail:EADDRINUSE"}, "FAIL fd_passing: bind (errno={EADDRINUSE})", "bind"},
    {"Listen", {"listen=fail:EOPNOTSUPP"}, "FAIL fd_passing: listen (errno={EOPNOTSUPP})", "listen"},
    {"Getsockname", {"getsockname=fail:ENOBUFS"}, "FAIL fd_passing: getsockname (errno={ENOBUFS})", "getsockname"},
    {"Fork", {"fork=fail:EAGAIN"}, "FAIL fd_passing: fork (errno={EAGAIN})", "fork"},
    {"PollListener", {"poll=fail:EINTR"}, "FAIL fd_passing: poll listener (errno={EINTR})", "poll"},
    {"Accept4", {"accept4=fail:EMFILE"}, "FAIL fd_passing: accept4 (errno={EMFILE})", "accept4"},
    {"ListenerStatusFlags", {"fcntl=fail:EBADF"}, "FAIL fd_passing: fcntl F_GETFL listener (errno={EBADF})", "fcntl"},
    {"ListenerDescriptorFlags", {"fcntl#2=fail:EBADF"}, "FAIL fd_passing: fcntl F_GETFD listener (errno={EBADF})", "fcntl", 2},
    {"AcceptedStatusFlags", {"fcntl#3=fail:EBADF"}, "FAIL fd_passing: fcntl F_GETFL accepted (errno={EBADF})", "fcntl", 3},
    {"AcceptedDescriptorFlags", {"fcntl#4=fail:EBADF"}, "FAIL fd_passing: fcntl F_GETFD accepted (errno={EBADF})", "fcntl", 4},
    {"EmptyReadFails", {"read=fail:EIO"}, "FAIL fd_passing: empty read (errno={EIO})", "read"},
    {"SendGo", {"sendmsg=fail:EPIPE"}, "FAIL fd_passing: send go (errno={EPIPE})", "sendmsg"},
    {"PollMessage", {"poll#2=fail:EINTR"}, "FAIL fd_passing: poll message (errno={EINTR})", "poll", 2},
    {"Recvmsg", {"recvmsg=fail:EIO"}, "FAIL fd_passing: recvmsg (errno={EIO})", "recvmsg"},
    {"ReceivedDescriptorFlags", {"fcntl#5=fail:EBADF"}, "FAIL fd_passing: fcntl F_GETFD received (errno={EBADF})", "fcntl", 5},
    {"GetSeals", {"fcntl#6=fail:EINVAL"}, "FAIL fd_passing: fcntl F_GET_SEALS (errno={EINVAL})", "fcntl", 6},
    {"Fstat", {"fstat=fail:EIO"}, "FAIL fd_passing: fstat (errno={EIO})", "fstat"},
    {"Mmap", {"mmap=fail:ENOMEM"}, "FAIL fd_passing: mmap (errno={ENOMEM})", "mmap"},
    {"Munmap", {"munmap=fail:EINVAL"}, "FAIL fd_passing: munmap (errno={EINVAL})", "munmap"},
    // A sealed shrink must fail with EPERM and no other error.
    {"ShrinkFailsOtherwise", {"ftruncate=fail:EIO"}, "FAIL fd_passing: sealed shrink (errno={EIO})", "ftruncate"},
    {"SendReply", {"sendmsg#2=fail:EPIPE"}, "FAIL fd_passing: send reply (errno={EPIPE})", "sendmsg", 2},
    {"PollEnd", {"poll#3=fail:EINTR"}, "FAIL fd_passing: poll end (errno={EINTR})", "poll", 3},
    {"EndRead", {"read#2=fail:EIO"}, "FAIL fd_passing: end read (errno={EIO})", "read", 2},
    {"Waitpid", {"waitpid=fail:ECHILD"}, "FAIL fd_passing: waitpid (errno={ECHILD})", "waitpid"},
    {"CloseReceived", {"close=fail:EIO"}, "FAIL fd_passing: close received (errno={EIO})", "close"},
    {"CloseAccepted", {"close#2=fail:EIO"}, "FAIL fd_passing: close accepted (errno={EIO})", "close", 2},
    {"CloseListener", {"close#3=fail:EIO"}, "FAIL fd_passing: close listener (errno={EIO})", "close", 3},

    // Writes that moved nothing set no errno: the line carries what it held.
    {"GoMovesNothing", {"sendmsg=count:0"}, "FAIL fd_passing: send go (errno={errno})", "sendmsg"},
    {"ReplyMovesNothing", {"sendmsg#2=count:0"}, "FAIL fd_passing: send reply (errno={errno})", "sendmsg", 2},

    // The kernel's name, as getsockname gives it back: the family alone,
    // or more than the room given.
    {"AddressOfTheFamilyAlone", {"getsockname=size:2"}, "FAIL fd_passing: address length=2", "getsockname"},
    {"AddressOfANulAlone", {"getsockname=size:3"}, "FAIL fd_passing: address length=3", "getsockname"},
    {"AddressLongerThanItsRoom", {"getsockname=size:111"}, "FAIL fd_passing: address length=111", "getsockname"},

    // Flags accepted and not applied, as fcntl shows them.
    {"ListenerMadeBlocking", {"socket=ignore:SOCK_NONBLOCK"}, lasting("FAIL fd_passing: listener not non-blocking flags=" + hex_word(O_RDWR)), "fcntl"},
    {"ListenerKeptAcrossExec", {"socket=ignore:SOCK_CLOEXEC"}, "FAIL fd_passing: listener not close-on-exec flags=0x00000000", "fcntl", 2},
    {"AcceptedMadeBlocking", {"accept4=ignore:SOCK_NONBLOCK"}, lasting("FAIL fd_passing: accepted not non-blocking flags=" + hex_word(O_RDWR)), "fcntl", 3},
    {"AcceptedKeptAcrossExec", {"accept4=ignore:SOCK_CLOEXEC"}, "FAIL fd_passing: accepted not close-on-exec flags=0x00000000", "fcntl", 4},
    {"ReceivedKeptAcrossExec", {"recvmsg=ignore:MSG_CMSG_CLOEXEC"}, "FAIL fd_passing: received not close-on-exec flags=0x00000000", "fcntl", 5},
    // Flags refused.
    {"SocketRejectsFlags", {"socket=reject:SOCK_CLOEXEC"}, "FAIL fd_passing: socket (errno={EINVAL})", "socket"},
    {"Accept4RejectsFlags", {"accept4=reject:SOCK_NONBLOCK"}, "FAIL fd_passing: accept4 (errno={EINVAL})", "accept4"},
    {"RecvmsgRejectsCloexec", {"recvmsg=reject:MSG_CMSG_CLOEXEC"}, "FAIL fd_passing: recvmsg (errno={EINVAL})", "recvmsg"},

    // A read of the empty socket that returns: 0 is an end of file, the
    // child gone; more is a byte that came before the child was let go.
    {"EmptyReadEndOfFile", {"read=count:0"}, "FAIL fd_passing: empty read=0", "read"},
    {"EmptyReadFindsAByte", {"read=count:1"}, "FAIL fd_passing: empty read=1", "read"},

    // The descriptor passed and not delivered, or delivered wrong.
    {"RightsDropped", {"recvmsg=drop-rights"}, "FAIL fd_passing: control messages=0", "recvmsg"},
    {"RightsTruncated", {"recvmsg=truncate-rights"}, lasting("FAIL fd_passing: msg_flags=" + hex_word(MSG_CTRUNC)), "recvmsg"},
    {"OtherLevel", {"recvmsg=cmsg_level:0"}, "FAIL fd_passing: cmsg_level=0", "recvmsg"},
    {"OtherType", {"recvmsg=cmsg_type:SCM_CREDENTIALS"}, "FAIL fd_passing: cmsg_type={SCM_CREDENTIALS}", "recvmsg"},
    {"TwoDescriptorsLong", {lasting("recvmsg=cmsg_len:" + std::to_string(CMSG_LEN(2 * sizeof(int))))}, lasting("FAIL fd_passing: cmsg_len=" + std::to_string(CMSG_LEN(2 * sizeof(int)))), "recvmsg"},
    {"NoDescriptorLong", {lasting("recvmsg=cmsg_len:" + std::to_string(CMSG_LEN(0)))}, lasting("FAIL fd_passing: cmsg_len=" + std::to_string(CMSG_LEN(0))), "recvmsg"},

    // The seal the child added, not there, or one that lets the shrink
    // through.
    {"SealIgnored", {"fcntl[memfd]@child#2=ignore:F_SEAL_SHRINK"}, "FAIL fd_passing: seals=0x00000000", "fcntl", 6},
    {"OtherSealReported", {"fcntl#6=value:F_SEAL_GROW"}, lasting("FAIL fd_passing: seals=" + hex_word(F_SEAL_GROW)), "fcntl", 6},
    {"SealHoldsNothing", {"fcntl[memfd]@child#2=ignore:F_SEAL_SHRINK", "fcntl#6=value:F_SEAL_SHRINK"}, "FAIL fd_passing: sealed shrink result=0", "ftruncate"},
    {"SizeLost", {"fstat=size:0"}, "FAIL fd_passing: size=0", "fstat"},
    {"MappingUnshared", {"mmap=word:0"}, "FAIL fd_passing: observed=0x00000000", "mmap"},
    {"MappingStale", {"mmap=word:0xDEADBEEF"}, "FAIL fd_passing: observed=0xDEADBEEF", "mmap"},

    // The end of the connection as the parent reads it: a byte instead.
    {"EndReadsAByte", {"read#2=count:1"}, "FAIL fd_passing: end read=1", "read", 2},
    // The end reported readable and no hang-up, as gVisor reports it.
    {"EndWithoutHangup", {"poll#3=revents:POLLIN"}, lasting("FAIL fd_passing: end revents=" + hex_word(POLLIN)), "poll", 3},

    // The child stops, and says where by its exit code: before it sends,
    // the parent reads the end of file and reports the child's status.
    {"ChildSocket", {"socket@child=fail:EMFILE"}, "FAIL fd_passing: listener ready=0", "poll"},
    {"ChildMemfd", {"memfd_create@child=fail:EMFILE"}, "FAIL fd_passing: child status=1024", "waitpid"},
    {"ChildMemfdKeptAcrossExec", {"memfd_create@child=ignore:MFD_CLOEXEC"}, "FAIL fd_passing: child status=1280", "waitpid"},
    {"ChildMemfdFlagsFail", {"fcntl@child=fail:EBADF"}, "FAIL fd_passing: child status=1280", "waitpid"},
    {"ChildFtruncate", {"ftruncate@child=fail:EFBIG"}, "FAIL fd_passing: child status=1536", "waitpid"},
    {"ChildMmap", {"mmap@child=fail:ENOMEM"}, "FAIL fd_passing: child status=1792", "waitpid"},
    {"ChildMunmap", {"munmap@child=fail:EINVAL"}, "FAIL fd_passing: child status=2048", "waitpid"},
    {"ChildUnsealable", {"memfd_create@child=ignore:MFD_ALLOW_SEALING"}, "FAIL fd_passing: child status=2304", "waitpid"},
    {"ChildSealFails", {"fcntl@child#2=fail:EPERM"}, "FAIL fd_passing: child status=2304", "waitpid"},
    {"ChildSendmsg", {"sendmsg@child=fail:EPIPE"}, "FAIL fd_passing: child status=2560", "waitpid"},
    // A child that ends with the go byte unread resets the connection, as
    // Linux resets one closed with data unread.
    {"ChildGoReadFails", {"read@child=fail:EIO"}, "FAIL fd_passing: recvmsg (errno={ECONNRESET})", "recvmsg"},
    {"ChildGoPollFails", {"poll@child=fail-after:EINTR"}, "FAIL fd_passing: recvmsg (errno={ECONNRESET})", "recvmsg"},
    {"ChildGoReadComesShort", {"read@child=count-after:0"}, "FAIL fd_passing: child status=768", "waitpid"},
    // After it sent: its status comes at the end.
    // Its end held back until the reply is out: one that ends at once may
    // have gone before the parent replies, which gives EPIPE.
    {"ChildClose", {"close@child=fail:EIO", "_Exit@child=delay:300"}, "FAIL fd_passing: child status=2816", "waitpid"},
    {"ChildReplyReadFails", {"read@child#2=fail:EIO"}, "FAIL fd_passing: child status=3072", "waitpid"},
    {"ChildReplyEndOfFile", {"read@child#2=count-after:0"}, "FAIL fd_passing: child status=3072", "waitpid"},
    // A byte that came, and is not the one sent.
    {"ChildReplyByteWrong", {"read@child#2=count:1"}, "FAIL fd_passing: child status=3072", "waitpid"},
    {"ChildGoByteWrong", {"read@child=count:1"}, "FAIL fd_passing: recvmsg (errno={ECONNRESET})", "recvmsg"},
    // The child reaped early, as at the end.
    {"EarlyWaitpid", {"memfd_create@child=fail:EMFILE", "waitpid=fail:ECHILD"}, "FAIL fd_passing: waitpid (errno={ECHILD})", "waitpid"},
    {"ChildKilled", {"_Exit@child=signal:SIGKILL"}, "FAIL fd_passing: child status={SIGKILL}", "waitpid"},
    {"ChildExitCode", {"_Exit@child=exit:7"}, "FAIL fd_passing: child status=1792", "waitpid"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Steps, FdPassingFailure,
                         ::testing::ValuesIn(rows_of_table(fd_passing_failure_cases)),
                         [](const auto& info) { return info.param->name; });

class FdPassingBoundedWait : public ::testing::TestWithParam<const bounded_case*> {};

// A socket never reported ready ends its wait at the one-second budget
// with its line, never in a hang, and the child ends too.
TEST_P(FdPassingBoundedWait, GivesItsLineWithinTheBudget) {
  check_bounded_case("probe_fd_passing", *GetParam());
}

constexpr milliseconds child_budget{500};
constexpr milliseconds budget{1000};
constexpr milliseconds bound{2000};

// clang-format off
const bounded_case bounded_cases[] = {
    {{"ListenerNeverReported", {"poll[socket]=never-ready"}, "FAIL fd_passing: listener ready=0", "poll"}, budget, bound},
    // Waits that do not wait: the child connects only after the first has
    // looked, whichever process runs first.
    {{"PollDoesNotWait", {"poll#1+=expire"}, "FAIL fd_passing: listener ready=0", "poll"}, milliseconds(0), bound},
    // The child cannot reach the listener.
    {{"ConnectFails", {"connect@child=fail:ECONNREFUSED"}, "FAIL fd_passing: listener ready=0", "poll"}, budget, bound},
    {{"MessageNeverReported", {"poll[socket]#2=never-ready"}, "FAIL fd_passing: message ready=0", "poll", 2}, budget, bound},
    {{"EndNeverReported", {"poll[socket]#3=never-ready"}, "FAIL fd_passing: end ready=0", "poll", 3}, budget, bound},
    // A go byte that never reaches the child: it gives up at its own
    // budget, half the parent's, and the parent reads its end and its
    // status. Under a loaded emulator the child's end alone came later
    // than the parent's budget.
    {{"GoLost", {"sendmsg=count:1"}, "FAIL fd_passing: child status=768", "waitpid"}, child_budget, bound},
    // A reply that never reaches it: the same at the end.
    {{"ReplyLost", {"sendmsg#2=count:1"}, "FAIL fd_passing: child status=3072", "waitpid"}, child_budget, bound},
    // A child that comes late, within the budget, is waited for.
    {{"ChildConnectsLate", {"connect@child=delay:300"}, "PASS fd_passing", "close", 3}, milliseconds(300), bound},
    {{"ChildSendsLate", {"sendmsg@child=delay:300"}, "PASS fd_passing", "close", 3}, milliseconds(300), bound},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Waits, FdPassingBoundedWait,
                         ::testing::ValuesIn(rows_of_table(bounded_cases)),
                         [](const auto& info) { return info.param->fault.name; });

// A child that cannot reach the listener leaves the parent waiting for a
// connection that never comes, and it says why only by its exit code: it
// ends at its failed step, at once, with that step's code.
struct child_stop {
  std::string name;
  std::string fault;
  std::vector<std::string> script;
  int exit_code;

  friend void PrintTo(const child_stop* self, std::ostream* out) { *out << self->name; }
};

class FdPassingChildStop : public ::testing::TestWithParam<const child_stop*> {};

TEST_P(FdPassingChildStop, EndsAtItsFailedStepWithItsCode) {
  const auto& param = *GetParam();
  const auto run = run_probe("probe_fd_passing", {.faults = {param.fault}, .record = true});
  SKIP_IF_STOPPED_BY_DEVIATION("probe_fd_passing", run);
  ASSERT_TRUE(ended_with_verdict(run, "FAIL fd_passing: listener ready=0"));
  EXPECT_TRUE(applied_every_fault(run, {param.fault}));
  EXPECT_TRUE(left_nothing_running(run));
  EXPECT_EQ(run.functions_of("child"), param.script);
  const recorded_call* end = run.find("child", "_Exit");
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->number("status"), param.exit_code);
}

// clang-format off
const child_stop child_stops[] = {
    {"Socket", "socket@child=fail:EMFILE", {"fork", "nanosleep", "socket", "_Exit"}, 1},
    {"Connect", "connect@child=fail:ECONNREFUSED", {"fork", "nanosleep", "socket", "connect", "_Exit"}, 2},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Connection, FdPassingChildStop,
                         ::testing::ValuesIn(rows_of_table(child_stops)),
                         [](const auto& info) { return info.param->name; });

TEST(FdPassingScript, ListensAcceptsReceivesTheSealedPoolAndSeesTheChildEnd) {
  const auto run = run_probe("probe_fd_passing", {.record = true});
  SKIP_IF_STOPPED_BY_DEVIATION("probe_fd_passing", run);
  ASSERT_TRUE(ended_with_verdict(run, "PASS fd_passing"));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_TRUE(errno_changed_only_by_calls(run));
  EXPECT_TRUE(left_nothing_running(run));

  const std::string name = "fd_passing." + std::to_string(run.pid);
  // Every wait bounded by the budget, on the listener and then on the
  // accepted socket.
  const expected_call wait{"poll", {{"nfds", 1}, {"timeout", 1000}, {"result", 1}}};
  const auto look = [](const char* descriptor, int command) {
    return expected_call{"fcntl", {{"fd", same_as(descriptor)}, {"cmd", command}}};
  };
  script_values values;
  EXPECT_TRUE(follows_script(
      run.calls_of("parent"),
      {// A listener at an abstract name of its own, a NUL and the probe's
       // process ID after a prefix: nothing in the file system to leave
       // behind.
       {"socket",
        {{"domain", AF_UNIX},
         {"type", SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK},
         {"result", named("listener")}}},
       {"getpid", {{"result", run.pid}}},
       {"bind",
        {{"fd", same_as("listener")},
         {"family", AF_UNIX},
         {"length", offsetof(sockaddr_un, sun_path) + 1 + name.size()},
         {"length", named("address_length")},
         {"abstract", 1},
         {"name", name}}},
       {"listen", {{"fd", same_as("listener")}, {"backlog", 1}}},
       {"getsockname",
        {{"fd", same_as("listener")}, {"abstract", 1}, {"length", same_as("address_length")}}},
       {"fork", {{"result", named("child")}}},
       wait,
       // The accepted socket made as the listener was.
       {"accept4",
        {{"fd", same_as("listener")},
         {"flags", SOCK_CLOEXEC | SOCK_NONBLOCK},
         {"result", named("accepted")}}},
       look("listener", F_GETFL),
       look("listener", F_GETFD),
       look("accepted", F_GETFL),
       look("accepted", F_GETFD),
       // The empty socket does not block, and only then is the child let
       // go.
       {"read", {{"fd", same_as("accepted")}, {"result", -1}, {"errno", EAGAIN}}},
       {"sendmsg",
        {{"fd", same_as("accepted")}, {"bytes", 1}, {"flags", MSG_NOSIGNAL}, {"byte", 'G'}}},
       wait,
       {"recvmsg",
        {{"fd", same_as("accepted")},
         {"flags", MSG_CMSG_CLOEXEC},
         {"result", 1},
         {"rights", 1},
         {"controllen", CMSG_SPACE(sizeof(int))}}},
       // The descriptor received, whose flags, seals, size and memory the
       // parent looks at, and which it shrinks in vain once unmapped.
       {"fcntl",
        {{"fd", named("pool")},
         {"fd", meets("not accepted",
                      [](const std::string& text, const script_values& named_values) {
                        return text != named_values.at("accepted");
                      })},
         {"cmd", F_GETFD}}},
       look("pool", F_GET_SEALS),
       {"fstat", {{"fd", same_as("pool")}, {"size", 4096}}},
       {"mmap",
        {{"fd", same_as("pool")},
         {"length", 4096},
         {"prot", PROT_READ},
         {"flags", MAP_SHARED},
         {"word", 0x5CA1AB1E},
         {"result", named("mapped")}}},
       {"munmap", {{"address", same_as("mapped")}, {"length", 4096}}},
       {"ftruncate", {{"fd", same_as("pool")}, {"length", 2048}, {"errno", EPERM}}},
       {"sendmsg", {{"fd", same_as("accepted")}, {"byte", 'R'}, {"flags", MSG_NOSIGNAL}}},
       wait,
       {"waitpid", {{"pid", same_as("child")}}},
       {"read", {{"fd", same_as("accepted")}, {"result", 0}}},
       {"close", {{"fd", same_as("pool")}}},
       {"close", {{"fd", same_as("accepted")}}},
       {"close", {{"fd", same_as("listener")}}},
       {"puts"}},
      values));

  // The child connects, once the parent waits, to the name the kernel gave
  // back, waits for its go, makes the pool as a display client does,
  // writes it through a shared mapping, seals it, passes it with one byte,
  // drops its own copy, and ends once the reply has come. It gives up
  // sooner than the parent waits for it.
  const expected_call child_wait{"poll", {{"timeout", 500}}};
  EXPECT_TRUE(follows_script(
      run.calls_of("child"),
      {{"fork"},
       {"nanosleep", {{"request", "0.050000000"}}},
       {"socket",
        {{"domain", AF_UNIX},
         {"type", SOCK_STREAM | SOCK_CLOEXEC},
         {"result", named("connection")}}},
       {"connect",
        {{"fd", same_as("connection")}, {"length", same_as("address_length")}, {"abstract", 1}}},
       child_wait,
       {"read", {{"fd", same_as("connection")}}},
       {"memfd_create", {{"flags", MFD_CLOEXEC | MFD_ALLOW_SEALING}, {"result", named("made")}}},
       look("made", F_GETFD),
       {"ftruncate", {{"fd", same_as("made")}, {"length", 4096}}},
       {"mmap", {{"fd", same_as("made")}, {"prot", PROT_READ | PROT_WRITE}, {"flags", MAP_SHARED}}},
       {"munmap"},
       {"fcntl", {{"fd", same_as("made")}, {"cmd", F_ADD_SEALS}, {"flags", F_SEAL_SHRINK}}},
       {"sendmsg",
        {{"fd", same_as("connection")},
         {"bytes", 1},
         {"byte", 'P'},
         {"flags", MSG_NOSIGNAL},
         {"rights", 1},
         {"result", 1}}},
       {"close", {{"fd", same_as("made")}}},
       child_wait,
       {"read"},
       {"_Exit", {{"status", 0}}}},
      values));
  const auto position = [&](const std::string& side, const std::string& function, int nth) {
    const recorded_call* call = run.find(side, function, nth);
    return call == nullptr ? run.calls.size() : static_cast<size_t>(call - run.calls.data());
  };
  EXPECT_LT(position("parent", "read", 1), position("child", "memfd_create", 1));
}

}  // namespace
}  // namespace fd_passing_probe
