// The agreement table: one row per deviation a system can have, the shim's
// rules that make this system deviate so, and what every probe and every
// client then does, as measured. Each cell is a test of its own. Over the
// whole table: where a client breaks, some probe fails, but for the rows
// marked as known gaps, and a marked row is one where a client breaks and
// no probe fails. The probes' pages (docs/probes/) say for each verdict
// line what it means for the clients, and a test holds that text to this
// table.
#include <semaphore.h>
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "client_cases.h"

namespace {

// A probe not named passes; a client not named works.
struct deviation {
  std::string name;
  std::vector<std::string> faults;
  // Probe -> its verdict line, with platform tokens ("{EINVAL}"); or the
  // lines it may print, one a line, where the deviation meets the probe at
  // one of two steps as its child and its clock race.
  std::map<std::string, std::string> fails;
  // Client, as its line names it -> a part of its breaks line.
  std::map<std::string, std::string> breaks;
  // Why no probe fails where a client breaks; empty for a row a probe
  // catches.
  std::string known_gap{};
};

const std::string wayland_signal = "wayland-signal";
const std::string wayland_timer = "wayland-timer";
const std::string wayland_fd = "wayland-fd";
const std::string wayland_run = "wayland-run";
const std::string wayland_display = "wayland-display";
const std::string glib_wakeup = "glib-wakeup";
const std::string glib_child_watch = "glib-child-watch";
const std::string qt_wakeup_glib = "qt-wakeup (QEventDispatcherGlib)";
const std::string qt_wakeup_own = "qt-wakeup (QEventDispatcherUNIX)";
const std::string qt_process = "qt-process";
const std::string python_semaphore_fork = "python-semaphore-fork";
const std::string python_semaphore_spawn = "python-semaphore-spawn";
const std::string python_shared_memory = "python-shared-memory";
const std::string glib_spawn = "glib-spawn";
const std::string glib_timeout = "glib-timeout";
const std::string qt_process_wait = "qt-process-wait";
const std::string qt_timer_glib = "qt-timer (QEventDispatcherGlib)";
const std::string qt_timer_own = "qt-timer (QEventDispatcherUNIX)";
const std::string qt_notifier_glib = "qt-notifier (QEventDispatcherGlib)";
const std::string qt_notifier_own = "qt-notifier (QEventDispatcherUNIX)";
const std::string python_queue_fork = "python-queue-fork";
const std::string python_queue_spawn = "python-queue-spawn";
const std::string python_process_fork = "python-process-fork";
const std::string python_process_spawn = "python-process-spawn";

// The clients of each probe's facility, the ones its verdict lines speak
// for on its page.
const std::map<std::string, std::vector<std::string>> facility_clients = {
    {"probe_signalfd", {wayland_signal, wayland_run}},
    {"probe_timerfd", {wayland_timer, wayland_run}},
    {"probe_eventfd", {glib_wakeup, qt_wakeup_glib, qt_wakeup_own, wayland_run}},
    {"probe_waitid", {glib_child_watch, qt_process, glib_spawn, qt_process_wait}},
    {"probe_sem_open",
     {python_semaphore_fork, python_semaphore_spawn, python_queue_fork, python_queue_spawn,
      python_process_fork, python_process_spawn}},
    {"probe_shm_open", {python_shared_memory}},
    {"probe_epoll", {wayland_signal, wayland_timer, wayland_fd, wayland_run}},
    {"probe_poll",
     {glib_wakeup, qt_wakeup_glib, qt_wakeup_own, glib_timeout, qt_timer_glib, qt_timer_own,
      qt_notifier_glib, qt_notifier_own}},
    {"probe_sem_timedwait",
     {python_semaphore_fork, python_semaphore_spawn, python_queue_fork, python_queue_spawn,
      python_process_fork, python_process_spawn}},
    {"probe_pidfd", {glib_child_watch, qt_process, glib_spawn, qt_process_wait}},
    {"probe_shm_size", {python_shared_memory}},
    {"probe_fd_passing", {wayland_display}},
    {"probe_spawn", {glib_spawn, qt_process, qt_process_wait, python_process_spawn}},
};

const std::string not_woken = "the other thread's call";
const std::string spins = "it spins";

// Rules are limited to the facility's kind where a client's other calls of
// the same function (the interpreter's own semaphores, its mappings) would
// meet them too, and given as "#1+" so that the system deviates at every
// call, as a real one would. Where the clients make the same call under
// another name (eventfd_read, SYS_waitid), the row says it for each.
// clang-format off
const deviation table[] = {
    {"SignalfdCannotBeMade", {"signalfd#1+=fail:EMFILE"},
     {{"probe_signalfd", "FAIL signalfd: signalfd (errno={EMFILE})"},
      {"probe_epoll", "FAIL epoll: signalfd (errno={EMFILE})"}},
     {{wayland_signal, "wl_event_loop_add_signal failed"}, {wayland_run, "adding a source failed"}}},
    {"SignalRecordReadFails", {"read[signalfd]#1+=fail:EIO"},
     {{"probe_signalfd", "FAIL signalfd: read (errno={EIO})"},
      {"probe_epoll", "FAIL epoll: read signalfd (errno={EIO})"}},
     {{wayland_signal, "signalfd read error"}, {wayland_run, "signalfd read error"}}},
    // The short read sets no errno: the line has the shim's start value.
    {"SignalRecordShort", {"read[signalfd]#1+=count:100"},
     {{"probe_signalfd", "FAIL signalfd: read (errno={EILSEQ})"},
      {"probe_epoll", "FAIL epoll: read signalfd (errno={EILSEQ})"}},
     {{wayland_signal, "signalfd read error"}, {wayland_run, "signalfd read error"}}},
    // libwayland calls the handler with the source's signal and reads no
    // field of the record.
    {"SignalCodeForged", {"read[signalfd]#1+=ssi_code:SI_QUEUE"},
     {{"probe_signalfd", "FAIL signalfd: ssi_code={SI_QUEUE}"},
      {"probe_epoll", "FAIL epoll: ssi_code={SI_QUEUE}"}}, {}},
    {"SignalNumberForged", {"read[signalfd]#1+=ssi_signo:SIGUSR2"},
     {{"probe_signalfd", "FAIL signalfd: ssi_signo={SIGUSR2}"},
      {"probe_epoll", "FAIL epoll: ssi_signo={SIGUSR2}"}}, {}},
    {"SignalfdCloseFails", {"close[signalfd]#1+=fail:EBADF"},
     {{"probe_signalfd", "FAIL signalfd: close (errno={EBADF})"},
      {"probe_epoll", "FAIL epoll: close signalfd (errno={EBADF})"}}, {}},
    {"EpollNeverReportsSignalfd", {"epoll_wait[signalfd]#1+=never-ready"},
     {{"probe_epoll", "FAIL epoll: signalfd reported=0"}},
     {{wayland_signal, "handler never ran"}, {wayland_run, "signal handler ran 0 times"}}},
    {"SignalfdRejectsFlags", {"signalfd#1+=reject:SFD_NONBLOCK|SFD_CLOEXEC"},
     {{"probe_epoll", "FAIL epoll: signalfd (errno={EINVAL})"}},
     {{wayland_signal, "wl_event_loop_add_signal failed"}, {wayland_run, "adding a source failed"}}},
    {"EpollWokenByTimeoutAlone", {"epoll_wait#1+=wake-at-timeout"},
     {{"probe_epoll", "FAIL epoll: epoll_wait woke at timeout ms=500"}},
     {{wayland_timer, "not within"}, {wayland_fd, "reported only after"}, {wayland_run, "still running"}}},
    // libwayland re-arms its one timer descriptor at the earliest deadline
    // as timers are cancelled and re-armed.
    {"TimerKeptArmed", {"timerfd_settime#1+=keep-armed"},
     {{"probe_epoll", "FAIL epoll: disarmed reported=1"}},
     {{wayland_run, "tick re-armed at each call ran"}}},
    // epoll waits woken 300 ms after what woke them, but never past their
    // timeouts: a compositor's ticks fall behind. poll is left alone: in a
    // slow guest the probe's poll, late so, ends only at its timeout.
    {"WaitsWokenLate", {"epoll_wait#1+=wake-late:300"},
     {{"probe_epoll", "FAIL epoll: epoll_wait woke late ms=400"}},
     {{wayland_run, "tick re-armed at each call ran"}}},
    // A realtime deadline read on the monotonic clock lies decades ahead.
    {"DeadlineOnTheMonotonicClock", {"sem_timedwait[sem]#1+=other-clock"},
     {{"probe_sem_timedwait", "FAIL sem_timedwait: timed out after ms=2000"}},
     {{python_semaphore_fork, "still running"}, {python_semaphore_spawn, "still running"},
      {python_process_fork, "still running"}, {python_process_spawn, "still running"}}},
    // A monotonic deadline read on the realtime clock has long passed:
    // libwayland finds no timer due each time the descriptor fires, re-arms
    // it at the same deadline and is woken again at once.
    {"TimerOnTheOtherClock", {"timerfd_create#1+=other-clock"},
     {{"probe_epoll", "FAIL epoll: timerfd early ms=0"}},
     {{wayland_run, "it spins"}}},
    // A compositor leaves input unread for a later turn, switches a source
    // between reading and writing, and removes a source whose descriptor
    // stays open elsewhere; libwayland's loop then looks at a removed
    // source's event with nothing to call.
    {"EpollLevelReportedOnce", {"epoll_wait#1+=reported-once"},
     {{"probe_epoll", "FAIL epoll: unread eventfd reported=0"}},
     {{wayland_fd, "left unread was not reported again"},
      {wayland_display, "buffer round trip: no reply within"}}},
    {"EpollModifyChangesNothing", {"epoll_ctl#1+=no-op:EPOLL_CTL_MOD"},
     {{"probe_epoll", "FAIL epoll: modified eventfd events=0x00000001"}},
     {{wayland_fd, "updated to writable was called with mask 0x1"}}},
    {"EpollDeleteChangesNothing", {"epoll_ctl#1+=no-op:EPOLL_CTL_DEL"},
     {{"probe_epoll", "FAIL epoll: deleted eventfd reported=1"}},
     {{wayland_fd, "it spins"}}},
    // GLib and Qt read their counters each time a wait reports them;
    // multiprocessing's queue asks poll whether its pipe holds anything,
    // and reads it only later.
    {"PollLevelReportedOnce", {"poll#1+=reported-once", "ppoll#1+=reported-once"},
     {{"probe_poll", "FAIL poll: ppoll ready=0"}, {"probe_fd_passing", "FAIL fd_passing: end ready=0"}},
     {{python_queue_fork, "still says it is empty"}, {python_queue_spawn, "still says it is empty"},
      {wayland_display, "buffer round trip: no reply within"}}},
    // libwayland reads its descriptors only once epoll reports them, and
    // the clients start no programs.
    {"SignalfdMadeBlocking", {"signalfd#1+=ignore:SFD_NONBLOCK"},
     {{"probe_epoll", "FAIL epoll: signalfd not non-blocking flags=0x00000002"}}, {}},
    {"TimerfdMadeBlocking", {"timerfd_create#1+=ignore:TFD_NONBLOCK"},
     {{"probe_epoll", "FAIL epoll: timerfd not non-blocking flags=0x00000002"}}, {}},
    {"TimerfdKeptAcrossExec", {"timerfd_create#1+=ignore:TFD_CLOEXEC"},
     {{"probe_epoll", "FAIL epoll: timerfd not close-on-exec flags=0x00000000"}}, {}},
    {"EpollSetKeptAcrossExec", {"epoll_create1#1+=ignore:EPOLL_CLOEXEC"},
     {{"probe_epoll", "FAIL epoll: epoll not close-on-exec flags=0x00000000"}}, {}},
    {"EpollCannotBeMade", {"epoll_create1#1+=fail:EMFILE"},
     {{"probe_epoll", "FAIL epoll: epoll_create1 (errno={EMFILE})"}},
     {{wayland_signal, "wl_event_loop_create failed"}, {wayland_timer, "wl_event_loop_create failed"},
      {wayland_fd, "wl_event_loop_create failed"}, {wayland_run, "wl_display_create failed"},
      {wayland_display, "wl_display_create failed"}}},

    // GLib and Qt fall back to a pipe when no event counter can be made;
    // libwayland's display makes one to be woken by wl_display_terminate,
    // and asserts that its write there succeeds.
    {"EventfdCannotBeMade", {"eventfd#1+=fail:EMFILE"},
     {{"probe_eventfd", "FAIL eventfd: eventfd (errno={EMFILE})"},
      {"probe_epoll", "FAIL epoll: eventfd (errno={EMFILE})"},
      {"probe_poll", "FAIL poll: eventfd (errno={EMFILE})"}},
     {{wayland_run, "wl_display_create failed"}, {wayland_display, "wl_display_create failed"}}},
    {"EventfdRejectsFlags", {"eventfd#1+=reject:EFD_NONBLOCK|EFD_CLOEXEC"},
     {{"probe_eventfd", "FAIL eventfd: eventfd (errno={EINVAL})"},
      {"probe_epoll", "FAIL epoll: eventfd (errno={EINVAL})"},
      {"probe_poll", "FAIL poll: eventfd (errno={EINVAL})"}},
     {{wayland_run, "wl_display_create failed"}, {wayland_display, "wl_display_create failed"}}},
    {"CounterWriteFails", {"write[eventfd]#1+=fail:EIO", "eventfd_write[eventfd]#1+=fail:EIO"},
     {{"probe_eventfd", "FAIL eventfd: write first (errno={EIO})"},
      {"probe_epoll", "FAIL epoll: write eventfd (errno={EIO})"}},
     {{glib_wakeup, not_woken}, {qt_wakeup_glib, not_woken}, {qt_wakeup_own, not_woken}, {wayland_run, "crashed in wl_display_run"}}},
    // eventfd_write reports no count; Qt ignores its result, so a failed
    // one is its lost write.
    {"CounterWriteLost", {"write[eventfd]#1+=count:8", "eventfd_write[eventfd]#1+=fail:EAGAIN"},
     {{"probe_eventfd", "FAIL eventfd: read first (errno={EAGAIN})"},
      {"probe_epoll", "FAIL epoll: unread eventfd reported=0"}},
     {{glib_wakeup, not_woken}, {qt_wakeup_glib, not_woken}, {qt_wakeup_own, not_woken}}},
    {"CounterReadFails", {"read[eventfd]#1+=fail:EIO", "eventfd_read[eventfd]#1+=fail:EIO"},
     {{"probe_eventfd", "FAIL eventfd: read first (errno={EIO})"},
      {"probe_epoll", "FAIL epoll: read eventfd (errno={EIO})"},
      {"probe_poll", "FAIL poll: read (errno={EIO})"}},
     {{glib_wakeup, spins}, {qt_wakeup_glib, spins}, {qt_wakeup_own, spins}}},
    // Qt's own dispatcher reads through eventfd_read, which has no count
    // to shorten.
    {"CounterReadShort", {"read[eventfd]#1+=count:7"},
     {{"probe_eventfd", "FAIL eventfd: read first (errno={EILSEQ})"},
      {"probe_epoll", "FAIL epoll: read eventfd (errno={EILSEQ})"},
      {"probe_poll", "FAIL poll: read (errno={EILSEQ})"}},
     {{glib_wakeup, spins}, {qt_wakeup_glib, spins}}},
    {"CounterValueForged", {"read[eventfd]#1+=value:41", "eventfd_read[eventfd]#1+=value:41"},
     {{"probe_eventfd", "FAIL eventfd: first read=41"},
      {"probe_epoll", "FAIL epoll: count=41"},
      {"probe_poll", "FAIL poll: read value=41"}},
     {{glib_wakeup, spins}, {qt_wakeup_glib, spins}, {qt_wakeup_own, spins}}},
    {"CounterNotReset", {"read[eventfd]#1+=no-reset", "eventfd_read[eventfd]#1+=no-reset"},
     {{"probe_eventfd", "FAIL eventfd: second read=49"},
      {"probe_epoll", "FAIL epoll: eventfd reported=2"},
      {"probe_poll", "FAIL poll: ready after=1"}},
     {{glib_wakeup, spins}, {qt_wakeup_glib, spins}, {qt_wakeup_own, spins}}},
    {"CounterCloseFails", {"close[eventfd]#1+=fail:EBADF"},
     {{"probe_eventfd", "FAIL eventfd: close (errno={EBADF})"},
      {"probe_epoll", "FAIL epoll: close eventfd (errno={EBADF})"},
      {"probe_poll", "FAIL poll: close (errno={EBADF})"}}, {}},
    {"PollNeverReportsCounter", {"poll[eventfd]#1+=never-ready", "ppoll[eventfd]#1+=never-ready"},
     {{"probe_poll", "FAIL poll: poll ready=0"}},
     {{glib_wakeup, not_woken}, {qt_wakeup_glib, not_woken}, {qt_wakeup_own, not_woken}}},
    // GLib waits in poll, Qt's own dispatcher in ppoll. The display
    // probe's child, whose waits are shorter than its parent's, gives up
    // while the parent sleeps through its wait for the connection.
    {"PollWokenByTimeoutAlone", {"poll#1+=wake-at-timeout"},
     {{"probe_poll", "FAIL poll: poll woke at timeout ms=500"},
      {"probe_pidfd", "FAIL pidfd: ended woke at timeout ms=1000"},
      {"probe_fd_passing", "FAIL fd_passing: empty read=0"},
      {"probe_spawn", "FAIL spawn: report woke at timeout ms=1000"}},
     {{glib_wakeup, "the wait was not woken"}, {qt_wakeup_glib, "the wait was not woken"},
      {qt_process, "the child's end was"}, {qt_notifier_glib, "the wait was not woken"},
      {python_queue_spawn, "the put blocked on a full queue gave up"},
      {python_process_fork, "Connection.poll of a pipe"},
      {python_process_spawn, "Connection.poll of a pipe"}, {wayland_display, "the reply took"}}},
    {"PpollWokenByTimeoutAlone", {"ppoll#1+=wake-at-timeout"},
     {{"probe_poll", "FAIL poll: ppoll woke at timeout ms=500"}},
     {{qt_wakeup_own, not_woken}, {qt_process_wait, "reported started only after"},
      {qt_notifier_own, "the wait was not woken"}}},
    {"PollWaitsNotAtAll", {"poll#1+=expire"},
     {{"probe_poll", "FAIL poll: poll ready=0"}, {"probe_pidfd", "FAIL pidfd: ended ready=0"},
      {"probe_spawn", "FAIL spawn: report ready=0"},
      {"probe_fd_passing", "FAIL fd_passing: listener ready=0"}},
     {{glib_wakeup, spins}, {qt_wakeup_glib, spins}}},
    {"PpollWaitsNotAtAll", {"ppoll#1+=expire"},
     {{"probe_poll", "FAIL poll: ppoll wake ready=0"}},
     {{qt_wakeup_own, spins}, {qt_process_wait, "never reported ended"}}},
    // The clients read their counters only once a wait reports them, and
    // start no programs.
    {"CounterMadeBlocking", {"eventfd#1+=ignore:EFD_NONBLOCK"},
     {{"probe_poll", "FAIL poll: not non-blocking flags=0x00000002"},
      {"probe_epoll", "FAIL epoll: eventfd not non-blocking flags=0x00000002"}}, {}},
    {"CounterKeptAcrossExec", {"eventfd#1+=ignore:EFD_CLOEXEC"},
     {{"probe_poll", "FAIL poll: not close-on-exec flags=0x00000000"},
      {"probe_epoll", "FAIL epoll: eventfd not close-on-exec flags=0x00000000"}}, {}},

    {"TimerfdCannotBeMade", {"timerfd_create#1+=fail:EMFILE"},
     {{"probe_timerfd", "FAIL timerfd: timerfd_create (errno={EMFILE})"},
      {"probe_epoll", "FAIL epoll: timerfd_create (errno={EMFILE})"}},
     {{wayland_timer, "wl_event_loop_add_timer failed"}, {wayland_run, "adding a source failed"}}},
    {"TimerfdRejectsNonblock", {"timerfd_create#1+=reject:TFD_NONBLOCK"},
     {{"probe_timerfd", "FAIL timerfd: timerfd_create (errno={EINVAL})"},
      {"probe_epoll", "FAIL epoll: timerfd_create (errno={EINVAL})"}},
     {{wayland_timer, "wl_event_loop_add_timer failed"}, {wayland_run, "adding a source failed"}}},
    {"TimerCannotBeArmed", {"timerfd_settime#1+=fail:EINVAL"},
     {{"probe_timerfd", "FAIL timerfd: timerfd_settime (errno={EINVAL})"},
      {"probe_epoll", "FAIL epoll: timerfd_settime disarmed arm (errno={EINVAL})"}},
     {{wayland_timer, "wl_event_source_timer_update failed"}, {wayland_run, "wl_event_source_timer_update failed"}}},
    // libwayland calls the timer's function once epoll reports the
    // descriptor, whatever its read gives.
    {"TimerReadFails", {"read[timerfd]#1+=fail:EIO"},
     {{"probe_timerfd", "FAIL timerfd: read (errno={EIO})"},
      {"probe_epoll", "FAIL epoll: read timerfd (errno={EIO})"}}, {}},
    {"TimerNeverReadable", {"read[timerfd]#1+=fail:EAGAIN"},
     {{"probe_timerfd", "FAIL timerfd: timeout waiting for expiration"},
      {"probe_epoll", "FAIL epoll: read timerfd (errno={EAGAIN})"}}, {}},
    {"TimerReadsZero", {"read[timerfd]#1+=value:0"},
     {{"probe_timerfd", "FAIL timerfd: expirations=0"},
      {"probe_epoll", "FAIL epoll: expirations=0"}}, {}},
    {"TimerReadShort", {"read[timerfd]#1+=count:4"},
     {{"probe_timerfd", "FAIL timerfd: read (errno={EILSEQ})"},
      {"probe_epoll", "FAIL epoll: read timerfd (errno={EILSEQ})"}}, {}},
    {"TimerfdCloseFails", {"close[timerfd]#1+=fail:EBADF"},
     {{"probe_timerfd", "FAIL timerfd: close (errno={EBADF})"},
      {"probe_epoll", "FAIL epoll: close disarmed (errno={EBADF})"}}, {}},
    {"EpollNeverReportsTimer", {"epoll_wait[timerfd]#1+=never-ready"},
     {{"probe_epoll", "FAIL epoll: timerfd reported=0"}},
     {{wayland_timer, "never fired"}, {wayland_run, "still running"}}},
    {"AbsoluteTimeTakenRelative", {"timerfd_settime#1+=relative"},
     {{"probe_epoll", "FAIL epoll: timerfd reported=0"}},
     {{wayland_timer, "never fired"}, {wayland_run, "still running"}}},
    {"AbsoluteTimeRejected", {"timerfd_settime#1+=reject:TFD_TIMER_ABSTIME"},
     {{"probe_epoll", "FAIL epoll: timerfd_settime (errno={EINVAL})"}},
     {{wayland_timer, "wl_event_source_timer_update failed"}, {wayland_run, "wl_event_source_timer_update failed"}}},
    {"TimerfdRejectsCloexec", {"timerfd_create#1+=reject:TFD_CLOEXEC"},
     {{"probe_epoll", "FAIL epoll: timerfd_create (errno={EINVAL})"}},
     {{wayland_timer, "wl_event_loop_add_timer failed"}, {wayland_run, "adding a source failed"}}},

    {"WaitidFails", {"waitid#1+=fail:ECHILD", "SYS_waitid#1+=fail:ECHILD"},
     {{"probe_waitid", "FAIL waitid: waitid (errno={ECHILD})"},
      {"probe_pidfd", "FAIL pidfd: waitid peek (errno={ECHILD})"}},
     {{glib_child_watch, "reported wait status 0"}, {qt_process, "never reported"},
      {glib_spawn, "status reads exit code 0"}, {qt_process_wait, "never reported ended"}}},
    {"ChildReportedKilled", {"waitid#1+=si_code:CLD_KILLED", "SYS_waitid#1+=si_code:CLD_KILLED"},
     {{"probe_waitid", "FAIL waitid: si_code={CLD_KILLED}"},
      {"probe_pidfd", "FAIL pidfd: peek si_code={CLD_KILLED}"}},
     {{glib_child_watch, "reported wait status"}, {qt_process, "crashed"},
      {glib_spawn, "the exiting child's status reads"},
      {qt_process_wait, "the exiting child was reported as a crash"}}},
    {"ChildReportedDumped", {"waitid#1+=si_code:CLD_DUMPED", "SYS_waitid#1+=si_code:CLD_DUMPED"},
     {{"probe_waitid", "FAIL waitid: si_code={CLD_DUMPED}"},
      {"probe_pidfd", "FAIL pidfd: peek si_code={CLD_DUMPED}"}},
     {{glib_child_watch, "reported wait status"}, {qt_process, "crashed"},
      {glib_spawn, "the exiting child's status reads"},
      {qt_process_wait, "the exiting child was reported as a crash"}}},
    {"ChildStatusWrong", {"waitid#1+=si_status:7", "SYS_waitid#1+=si_status:7"},
     {{"probe_waitid", "FAIL waitid: si_status=7"},
      {"probe_pidfd", "FAIL pidfd: peek si_status=7"}},
     {{glib_child_watch, "reported wait status 1792"}, {qt_process, "exit code 7"},
      {glib_spawn, "status reads exit code 7"}, {qt_process_wait, "reported as exit code 7"}}},
    {"WaitidRecordUntouched", {"waitid#1+=untouched", "SYS_waitid#1+=untouched"},
     {{"probe_waitid", "FAIL waitid: si_code=0"},
      {"probe_pidfd", "FAIL pidfd: peek si_pid=0"}},
     {{glib_child_watch, "reported wait status 0"}, {qt_process, "crashed"},
      {glib_spawn, "status reads exit code 0"},
      {qt_process_wait, "the exiting child was reported as a crash"}}},
    // Qt's process library waits by process ID where a process descriptor
    // will not do.
    {"PidfdWaitUnsupported", {"waitid[pidfd]#1+=fail:EINVAL", "SYS_waitid[pidfd]#1+=fail:EINVAL"},
     {{"probe_pidfd", "FAIL pidfd: waitid pidfd (errno={EINVAL})"}},
     {{glib_child_watch, "reported wait status 0"}, {glib_spawn, "status reads exit code 0"}}},
    // GLib waits by process ID where no process descriptor can be made, as
    // on a kernel older than 5.3. Qt's process library makes its
    // descriptor through clone, which neither this row nor the next
    // reaches: the shim learns no kind there.
    {"PidfdCannotBeMade", {"pidfd_open#1+=fail:ENOSYS", "SYS_pidfd_open#1+=fail:ENOSYS"},
     {{"probe_pidfd", "FAIL pidfd: pidfd_open (errno={ENOSYS})"}}, {}},
    {"KilledChildReportedExited",
     {"waitid[pidfd]#1+=si_code:CLD_EXITED", "SYS_waitid[pidfd]#1+=si_code:CLD_EXITED"},
     {{"probe_pidfd", "FAIL pidfd: killed si_code={CLD_EXITED}"}},
     {{glib_spawn, "the signalled child's exit code 15"},
      {qt_process_wait, "the killed child was reported as exit code 9"}}},
    // The same of every wait for a child, by process ID too: multiprocessing
    // reaps with waitpid.
    {"KilledChildReportedExitedToEveryWait",
     {"waitid#1+=si_code:CLD_EXITED", "SYS_waitid#1+=si_code:CLD_EXITED",
      "waitpid#1+=killed-as-exited"},
     {{"probe_pidfd", "FAIL pidfd: killed si_code={CLD_EXITED}"}},
     {{glib_spawn, "the signalled child's exit code 15"},
      {qt_process_wait, "the killed child was reported as exit code 9"},
      {python_process_fork, "the terminated child was reported ended with 15"},
      {python_process_spawn, "the terminated child was reported ended with 15"}}},
    // GLib's child watch learns of the end in time all the same.
    {"PidfdWokenByTimeoutAlone", {"poll[pidfd]#1+=wake-at-timeout", "ppoll[pidfd]#1+=wake-at-timeout",
                                  "epoll_wait[pidfd]#1+=wake-at-timeout"},
     {{"probe_pidfd", "FAIL pidfd: ended woke at timeout ms=1000"}}, {}},
    {"PidfdNeverReadable", {"poll[pidfd]#1+=never-ready", "ppoll[pidfd]#1+=never-ready",
                            "epoll_wait[pidfd]#1+=never-ready"},
     {{"probe_pidfd", "FAIL pidfd: ended ready=0"}},
     {{glib_child_watch, "never reported"}, {glib_spawn, "never reported"}}},

    // The fork context removes each name at once; the spawn context's
    // removal at the end goes unchecked.
    {"SemUnlinkFails", {"sem_unlink#1+=fail:EACCES"},
     {{"probe_sem_open", "FAIL sem_open: sem_unlink pre-clean (errno={EACCES})"},
      {"probe_sem_timedwait", "FAIL sem_timedwait: sem_unlink pre-clean (errno={EACCES})"}},
     {{python_semaphore_fork, "PermissionError"}, {python_queue_fork, "PermissionError"},
      {python_process_fork, "PermissionError"}}},
    {"SemOpenFails", {"sem_open#1+=fail:EMFILE"},
     {{"probe_sem_open", "FAIL sem_open: sem_open create (errno={EMFILE})"},
      {"probe_sem_timedwait", "FAIL sem_timedwait: sem_open create (errno={EMFILE})"}},
     {{python_semaphore_fork, "OSError"}, {python_semaphore_spawn, "OSError"},
      {python_queue_fork, "OSError"}, {python_queue_spawn, "OSError"},
      {python_process_fork, "OSError"}, {python_process_spawn, "OSError"}}},
    {"SemPostFails", {"sem_post[sem]#1+=fail:EOVERFLOW"},
     {{"probe_sem_open", "FAIL sem_open: parent sem_post (errno={EOVERFLOW})"}},
     {{python_semaphore_fork, "OSError"}, {python_semaphore_spawn, "the child ended with 1"},
      {python_queue_fork, "OSError"}, {python_queue_spawn, "OSError"},
      {python_process_fork, "OSError"}, {python_process_spawn, "OSError"}}},
    // multiprocessing tries first and then waits with a timeout where it is
    // given one; a JoinableQueue's join and an Event's wait without one are
    // untimed. The fork context's Event fails where its condition's lock is
    // taken back while the child holds it, or where the child has not yet
    // woken, and the error differs with which came first.
    {"SemWaitFails", {"sem_wait[sem]#1+=fail:EINVAL"},
     {{"probe_sem_open", "FAIL sem_open: parent sem_wait (errno={EINVAL})"}},
     {{python_queue_fork, "OSError"}, {python_queue_spawn, "OSError"},
      {python_process_fork, "Error: "}, {python_process_spawn, "the child ended with 1"}}},
    {"SemValueWrong", {"sem_getvalue[sem]#1+=value:3"},
     {{"probe_sem_open", "FAIL sem_open: initial value=3"},
      {"probe_sem_timedwait", "FAIL sem_timedwait: final value=3"}},
     {{python_semaphore_fork, "released too many times"},
      {python_semaphore_spawn, "released too many times"},
      {python_queue_fork, "is not full"}, {python_queue_spawn, "is not full"},
      {python_process_fork, "released too many times"},
      {python_process_spawn, "released too many times"}}},
    // A count of 0 read as minus its waiters, by the process that waits
    // and by those forked from it: a full queue with a put waiting on it
    // says it is not full. Its qsize takes a negative count for 0.
    {"SemValueCountsWaiters", {"sem_getvalue[sem]#1+=waiters", "sem_getvalue[sem]@child#1+=waiters"},
     {{"probe_sem_timedwait", "FAIL sem_timedwait: child status=512"}},
     {{python_queue_fork, "said full() False"}, {python_queue_spawn, "said full() False"}}},
    {"SemCloseFails", {"sem_close[sem]#1+=fail:EFAULT"},
     {{"probe_sem_open", "FAIL sem_open: cleanup (errno={EFAULT})"},
      {"probe_sem_timedwait", "FAIL sem_timedwait: sem_close (errno={EFAULT})"}}, {}},
    {"TimedWaitExpiresAtOnce", {"sem_timedwait[sem]#1+=expire"},
     {{"probe_sem_timedwait", "FAIL sem_timedwait: timed out after ms=0"}},
     {{python_semaphore_fork, "gave up after"}, {python_semaphore_spawn, "gave up after"},
      {python_queue_fork, "the put blocked on a full queue gave up after"},
      {python_queue_spawn, "the put blocked on a full queue gave up after"},
      {python_process_fork, "never ended the parent's wait"},
      {python_process_spawn, "never ended the parent's wait"}}},
    // A post does not wake a timed wait, which finds the count only at its
    // deadline: the parent's wait for its child's release, a put blocked on
    // a full queue and a timed Event.wait all end late, and what waits for
    // them gives up first.
    {"TimedWaitWokenOnlyAtDeadline", {"sem_timedwait[sem]#1+=wake-at-timeout"},
     {{"probe_sem_timedwait", "FAIL sem_timedwait: posted woke at timeout ms=1000"}},
     {{python_semaphore_fork, "the child never got the lock"},
      {python_semaphore_spawn, "the child never got the lock"},
      {python_queue_fork, "the child's get found nothing"},
      {python_queue_spawn, "the child's get found nothing"},
      {python_process_fork, "it was not woken by it"},
      {python_process_spawn, "it was not woken by it"}}},
    {"TrywaitFails", {"sem_trywait[sem]#1+=fail:ENOSYS"},
     {{"probe_sem_timedwait", "FAIL sem_timedwait: sem_trywait (errno={ENOSYS})"}},
     {{python_semaphore_fork, "OSError"}, {python_semaphore_spawn, "OSError"},
      {python_queue_fork, "OSError"}, {python_queue_spawn, "OSError"},
      {python_process_fork, "OSError"}, {python_process_spawn, "OSError"}}},

    {"ShmOpenFails", {"shm_open#1+=fail:EMFILE"},
     {{"probe_shm_open", "FAIL shm_open: shm_open (errno={EMFILE})"},
      {"probe_shm_size", "FAIL shm_size: shm_open create (errno={EMFILE})"}},
     {{python_shared_memory, "OSError"}}},
    {"ShmUnlinkFails", {"shm_unlink#1+=fail:EACCES"},
     {{"probe_shm_open", "FAIL shm_open: shm_unlink pre-clean (errno={EACCES})"},
      {"probe_shm_size", "FAIL shm_size: shm_unlink pre-clean (errno={EACCES})"}},
     {{python_shared_memory, "PermissionError"}}},
    {"ShmTruncateFails", {"ftruncate[shm]#1+=fail:EFBIG"},
     {{"probe_shm_open", "FAIL shm_open: ftruncate (errno={EFBIG})"},
      {"probe_shm_size", "FAIL shm_size: ftruncate (errno={EFBIG})"}},
     {{python_shared_memory, "OSError"}}},
    {"ShmMapFails", {"mmap[shm]#1+=fail:ENOMEM"},
     {{"probe_shm_open", "FAIL shm_open: mmap first (errno={ENOMEM})"},
      {"probe_shm_size", "FAIL shm_size: mmap first (errno={ENOMEM})"}},
     {{python_shared_memory, "OSError"}}},
    {"ShmMappingsUnshared", {"mmap[shm]#2+=word:0"},
     {{"probe_shm_open", "FAIL shm_open: observed=0x00000000"},
      {"probe_shm_size", "FAIL shm_size: observed=0x00000000"}},
     {{python_shared_memory, "the second handle reads"}}},
    {"ShmCloseFails", {"close[shm]#1+=fail:EBADF"},
     {{"probe_shm_open", "FAIL shm_open: close second (errno={EBADF})"},
      {"probe_shm_size", "FAIL shm_size: close second (errno={EBADF})"}},
     {{python_shared_memory, "OSError"}}},
    {"ShmSizeUnreported", {"fstat[shm]#1+=size:0"},
     {{"probe_shm_size", "FAIL shm_size: first size=0"}},
     {{python_shared_memory, "cannot mmap an empty file"}}},
    {"ShmStatFails", {"fstat[shm]#1+=fail:EIO"},
     {{"probe_shm_size", "FAIL shm_size: fstat first (errno={EIO})"}},
     {{python_shared_memory, "OSError"}}},

    // The display connection. The probe's child connects, makes the pool
    // and sends it, so a row gives each of those rules for the child too.
    {"SocketCannotBeMade", {"socket#1+=fail:EMFILE", "socket@child#1+=fail:EMFILE"},
     {{"probe_fd_passing", "FAIL fd_passing: socket (errno={EMFILE})"}},
     {{wayland_display, "wl_display_add_socket_auto failed"}}},
    // libwayland makes its sockets without SOCK_CLOEXEC where the type
    // refuses it, and sets the flag with fcntl.
    {"SocketRejectsCloexec", {"socket#1+=reject:SOCK_CLOEXEC", "socket@child#1+=reject:SOCK_CLOEXEC"},
     {{"probe_fd_passing", "FAIL fd_passing: socket (errno={EINVAL})"}}, {}},
    // libwayland's listener blocks, and the clients start no programs.
    {"SocketMadeBlocking", {"socket#1+=ignore:SOCK_NONBLOCK"},
     {{"probe_fd_passing", "FAIL fd_passing: listener not non-blocking flags=0x00000002"}}, {}},
    {"SocketKeptAcrossExec", {"socket#1+=ignore:SOCK_CLOEXEC", "socket@child#1+=ignore:SOCK_CLOEXEC"},
     {{"probe_fd_passing", "FAIL fd_passing: listener not close-on-exec flags=0x00000000"}}, {}},
    {"BindFails", {"bind#1+=fail:EADDRINUSE"},
     {{"probe_fd_passing", "FAIL fd_passing: bind (errno={EADDRINUSE})"}},
     {{wayland_display, "wl_display_add_socket_auto failed"}}},
    {"ListenFails", {"listen#1+=fail:EOPNOTSUPP"},
     {{"probe_fd_passing", "FAIL fd_passing: listen (errno={EOPNOTSUPP})"}},
     {{wayland_display, "wl_display_add_socket_auto failed"}}},
    // libwayland knows its socket's name from its path.
    {"GetsocknameFails", {"getsockname#1+=fail:ENOBUFS"},
     {{"probe_fd_passing", "FAIL fd_passing: getsockname (errno={ENOBUFS})"}}, {}},
    {"AcceptFails", {"accept4#1+=fail:EMFILE", "accept#1+=fail:EMFILE"},
     {{"probe_fd_passing", "FAIL fd_passing: accept4 (errno={EMFILE})"}},
     {{wayland_display, "failed to accept"}}},
    // libwayland falls back to accept and fcntl where accept4 is missing.
    {"Accept4Missing", {"accept4#1+=fail:ENOSYS"},
     {{"probe_fd_passing", "FAIL fd_passing: accept4 (errno={ENOSYS})"}}, {}},
    {"AcceptedMadeBlocking", {"accept4#1+=ignore:SOCK_NONBLOCK"},
     {{"probe_fd_passing", "FAIL fd_passing: accepted not non-blocking flags=0x00000002"}}, {}},
    {"AcceptedKeptAcrossExec", {"accept4#1+=ignore:SOCK_CLOEXEC"},
     {{"probe_fd_passing", "FAIL fd_passing: accepted not close-on-exec flags=0x00000000"}}, {}},
    {"ConnectFails", {"connect#1+=fail:ECONNREFUSED", "connect@child#1+=fail:ECONNREFUSED"},
     {{"probe_fd_passing", "FAIL fd_passing: listener ready=0"}},
     {{wayland_display, "wl_display_connect failed"}}},
    {"SocketsNeverReady", {"poll[socket]#1+=never-ready", "ppoll[socket]#1+=never-ready",
                           "epoll_wait[socket]#1+=never-ready", "poll[socket]@child#1+=never-ready"},
     {{"probe_fd_passing", "FAIL fd_passing: listener ready=0"}},
     {{wayland_display, "no reply within"}}},
    {"SendmsgFails", {"sendmsg[socket]#1+=fail:EPIPE", "sendmsg[socket]@child#1+=fail:EPIPE"},
     {{"probe_fd_passing", "FAIL fd_passing: send go (errno={EPIPE})"}},
     {{wayland_display, "round trip failed"}}},
    {"RecvmsgFails", {"recvmsg[socket]#1+=fail:EIO"},
     {{"probe_fd_passing", "FAIL fd_passing: recvmsg (errno={EIO})"}},
     {{wayland_display, "failed to read client connection"}}},
    // libwayland receives without MSG_CMSG_CLOEXEC where the flag is
    // refused, and sets it with fcntl.
    {"RecvmsgRejectsCloexec", {"recvmsg[socket]#1+=reject:MSG_CMSG_CLOEXEC"},
     {{"probe_fd_passing", "FAIL fd_passing: recvmsg (errno={EINVAL})"}}, {}},
    {"ReceivedKeptAcrossExec", {"recvmsg[socket]#1+=ignore:MSG_CMSG_CLOEXEC"},
     {{"probe_fd_passing", "FAIL fd_passing: received not close-on-exec flags=0x00000000"}}, {}},
    {"RightsDropped", {"recvmsg[socket]#1+=drop-rights"},
     {{"probe_fd_passing", "FAIL fd_passing: control messages=0"}},
     {{wayland_display, "file descriptor expected"}}},
    {"RightsTruncated", {"recvmsg[socket]#1+=truncate-rights"},
     {{"probe_fd_passing", "FAIL fd_passing: msg_flags=0x00000008"}},
     {{wayland_display, "file descriptor expected"}}},
    {"MemfdCannotBeMade", {"memfd_create#1+=fail:EMFILE", "memfd_create@child#1+=fail:EMFILE"},
     {{"probe_fd_passing", "FAIL fd_passing: child status=1024"}},
     {{wayland_display, "memfd_create failed"}}},
    // The clients start no programs.
    {"MemfdKeptAcrossExec", {"memfd_create#1+=ignore:MFD_CLOEXEC", "memfd_create@child#1+=ignore:MFD_CLOEXEC"},
     {{"probe_fd_passing", "FAIL fd_passing: child status=1280"}}, {}},
    // A client seals its pool where it can; libwayland's server maps an
    // unsealed pool all the same, and guards itself against its shrinking.
    {"MemfdUnsealable", {"memfd_create#1+=ignore:MFD_ALLOW_SEALING", "memfd_create@child#1+=ignore:MFD_ALLOW_SEALING"},
     {{"probe_fd_passing", "FAIL fd_passing: child status=2304"}}, {}},
    {"SealIgnored", {"fcntl[memfd]#1+=ignore:F_SEAL_SHRINK", "fcntl[memfd]@child#1+=ignore:F_SEAL_SHRINK"},
     {{"probe_fd_passing", "FAIL fd_passing: seals=0x00000000"}}, {}},

    // A child started to run a program closes what it inherited, from the
    // lowest descriptor it does not keep up to the highest there can be.
    // GLib gives up its spawn where that fails, falls back to closing one
    // by one where the call is missing, and where it closes nothing, its
    // child holds the parent's descriptors open; multiprocessing's spawn
    // closes up to the highest it has open and checks nothing, and Qt
    // closes nothing: its descriptors are all made close-on-exec.
    {"CloseRangeFails", {"close_range@child#1+=fail:EINVAL", "SYS_close_range@child#1+=fail:EINVAL"},
     {{"probe_spawn", "FAIL spawn: close_range (errno={EINVAL})"}},
     {{glib_spawn, "Failed to close file descriptor for child process"}}},
    {"CloseRangeMissing", {"close_range@child#1+=fail:ENOSYS", "SYS_close_range@child#1+=fail:ENOSYS"},
     {{"probe_spawn", "FAIL spawn: close_range (errno={ENOSYS})"}}, {}},
    {"CloseRangeClosesNothing", {"close_range@child#1+=untouched", "SYS_close_range@child#1+=untouched"},
     {{"probe_spawn", "FAIL spawn: closed flags=0x00000000"}},
     {{glib_spawn, "still running after"}}},
    // Qt learns that its child started from the end of such a pipe at the
    // exec, and waits for its end until it gives up.
    {"ReportPipeKeptAcrossExec", {"pipe2#1+=ignore:O_CLOEXEC", "pipe2@child#1+=ignore:O_CLOEXEC"},
     {{"probe_spawn", "FAIL spawn: report not close-on-exec flags=0x00000000"}},
     {{qt_process_wait, "did not start: Process operation timed out"}}},
};
// clang-format on

const std::vector<client_case>& clients_built() {
  static const std::vector<client_case> clients = built_cases();
  return clients;
}

const deviation no_deviation{"NoDeviation", {}, {}, {}, ""};

// The probes that make the fixed names in /dev/shm, run in tests of their
// own that hold the lock on those names.
const std::map<std::string, std::pair<int (*)(const char*), std::string>> named_objects = {
    {"probe_sem_open", {sem_unlink, "/vx_test_sem"}},
    {"probe_shm_open", {shm_unlink, "/vx_test_shm"}},
    {"probe_sem_timedwait", {sem_unlink, "/vx_test_sem_timedwait"}},
    {"probe_shm_size", {shm_unlink, "/vx_test_shm_size"}},
};

bool makes_named_object(const std::string& probe) { return named_objects.contains(probe); }

run_result run_probe_cell(const deviation& row, const std::string& probe) {
  auto run = run_probe(probe, {.faults = row.faults});
  // A failed run leaves its named object for the next run to remove.
  const auto named = named_objects.find(probe);
  if (named != named_objects.end()) {
    named->second.first(named->second.second.c_str());
  }
  return run;
}

// A wait that expired at once gives the time between the clock's two
// readings around it: nothing on a fast machine, a millisecond or two on a
// loaded or emulated one. Any time short of the wait's 100 ms deadline is
// the row's line "ms=0", and so is any time a timer due 100 ms ahead is
// reported early by, whatever the machine took to report it. A wait woken
// only by its timeout gives that
// timeout and what the machine added: any time from the row's on, within a
// second more, is its line.
std::string with_time_measured(const std::string& expected, const std::string& printed) {
  const auto equals = expected.rfind("ms=");
  if (equals == std::string::npos) {
    return expected;
  }
  int row_ms = -1;
  const char* digits = expected.data() + equals + 3;
  if (std::from_chars(digits, expected.data() + expected.size(), row_ms).ptr !=
      expected.data() + expected.size()) {
    return expected;
  }
  const std::string prefix = expected.substr(0, equals + 3);
  if (!printed.starts_with(prefix) || !printed.ends_with("\n")) {
    return expected;
  }
  const std::string measured = printed.substr(prefix.size(), printed.size() - prefix.size() - 1);
  int waited = -1;
  const auto parsed = std::from_chars(measured.data(), measured.data() + measured.size(), waited);
  const bool fits =
      row_ms == 0 ? waited >= 0 && waited < 100 : waited >= row_ms && waited < row_ms + 1000;
  if (parsed.ptr != measured.data() + measured.size() || !fits) {
    return expected;
  }
  return prefix + measured;
}

// The lines a row's cell for a probe stands for.
std::vector<std::string> lines_of_cell(const std::string& cell) {
  std::vector<std::string> lines;
  std::istringstream text(cell);
  std::string line;
  while (std::getline(text, line)) {
    lines.push_back(line);
  }
  return lines;
}

void check_probe(const deviation& row, const std::string& probe, const run_result& run) {
  SCOPED_TRACE(probe);
  const auto fails = row.fails.find(probe);
  const std::string expected = fails != row.fails.end() ? fails->second : line_when_sound(probe);
  const auto lines = lines_of_cell(expected);
  const auto matching = std::ranges::find_if(lines, [&](const std::string& line) {
    return static_cast<bool>(ended_with_verdict(run, with_time_measured(line, run.out)));
  });
  EXPECT_TRUE(matching != lines.end() ||
              ended_with_verdict(run, with_time_measured(lines.front(), run.out)))
      << "printed \"" << run.out << "\", none of the row's " << lines.size() << " lines";
  EXPECT_TRUE(left_nothing_running(run));
}

run_result run_client_cell(const deviation& row, const client_case& client) {
  // A Python client that breaks may leave its randomly named objects; the
  // shim's record names them. One that works leaves none (its clean run
  // shows it), and goes without the record's cost.
  const bool breaks = row.breaks.contains(client.client);
  const auto options =
      client_options({.faults = row.faults, .record = client.family == "python" && breaks});
  auto run = run_program(client.command, options, client_environment(client));
  remove_objects(objects_left(objects_made(run)));
  return run;
}

// Clients that break in a row only on an implementation, and the part of
// the line they print there. gVisor 2022-12 has no process descriptors,
// and there Qt's process library learns of its child's end another way,
// one that the row's failed counter writes reach.
const std::map<std::string, std::map<std::string, std::map<std::string, std::string>>>
    breaks_on_implementation = {
        {"gvisor",
         {{"CounterWriteFails", {{qt_process, "Process crashed"}}},
          {"CounterWriteLost", {{qt_process, "Process crashed"}}}}},
};

// Clients whose line in a row on an implementation turns on timing: they
// may break there, with the part of the line given, or work. Without
// process descriptors GLib learns of a child's end from SIGCHLD, and its
// worker thread is woken for it through a counter that this row's poll
// never reports: inside gVisor the child watch broke so on 2 cores, and
// worked on 13, where the signal came to a thread that was not waiting.
const std::map<std::string, std::map<std::string, std::map<std::string, std::string>>>
    may_break_on_implementation = {
        {"gvisor",
         {{"PollNeverReportsCounter", {{glib_child_watch, "never reported the child's end"}}}}},
};

// The cells that `table` gives `row` on this implementation, if any.
std::map<std::string, std::string> cells_here(
    const std::map<std::string, std::map<std::string, std::map<std::string, std::string>>>& table,
    const deviation& row) {
  const auto rows = table.find(implementation().name);
  if (rows == table.end()) {
    return {};
  }
  const auto cells = rows->second.find(row.name);
  return cells == rows->second.end() ? std::map<std::string, std::string>{} : cells->second;
}

// What `row` breaks in the clients on this implementation: a client the
// implementation breaks whatever else holds breaks in every row.
std::map<std::string, std::string> breaks_here(const deviation& row) {
  auto breaks = row.breaks;
  breaks.insert(implementation().client_breaks.begin(), implementation().client_breaks.end());
  breaks.merge(cells_here(breaks_on_implementation, row));
  return breaks;
}

void check_client(const deviation& row, const client_case& client, const run_result& run) {
  const std::string name = client.client;
  SCOPED_TRACE(name);
  const auto row_breaks = breaks_here(row);
  const auto breaks = row_breaks.find(name);
  ASSERT_FALSE(run.timed_out) << "hung; printed \"" << run.out << "\"";
  EXPECT_TRUE(!run.out.empty() && run.out.find('\n') == run.out.size() - 1)
      << "printed \"" << run.out << "\", not one line";
  const auto may_breaks = cells_here(may_break_on_implementation, row);
  const auto may_break_cell = may_breaks.find(name);
  const std::string may_break = may_break_cell == may_breaks.end() ? "" : may_break_cell->second;
  if (!may_break.empty() && run.out.starts_with("breaks " + name + ": ")) {
    EXPECT_NE(run.out.find(may_break), std::string::npos)
        << "printed \"" << run.out << "\", expected it to work or a breaks line with \""
        << may_break << "\"";
    EXPECT_TRUE(run.exited && run.exit_code == 1) << "exit status " << run.exit_code;
  } else if (breaks == row_breaks.end()) {
    EXPECT_TRUE(run.out.starts_with("works " + name + ": ")) << run.out;
    EXPECT_TRUE(run.exited && run.exit_code == 0) << "exit status " << run.exit_code;
  } else {
    EXPECT_TRUE(run.out.starts_with("breaks " + name + ": ") &&
                run.out.find(breaks->second) != std::string::npos)
        << "printed \"" << run.out << "\", expected a breaks line with \"" << breaks->second
        << "\"";
    EXPECT_TRUE(run.exited && run.exit_code == 1) << "exit status " << run.exit_code;
  }
  EXPECT_TRUE(left_nothing_running(run));
}

// Every cell of a row is a run of its own, and the runs of a row start
// together: the clients mostly wait, and a row takes as long as its
// slowest. Only the probes that make named objects run one after the
// other, in a test of their own.
void check_row(const deviation& row, bool named_objects) {
  std::vector<std::string> probes;
  for (const auto& probe : all_probes()) {
    if (makes_named_object(probe) == named_objects) {
      probes.push_back(probe);
    }
  }
  const auto& clients = named_objects ? std::vector<client_case>{} : clients_built();
  std::vector<run_result> probe_runs(probes.size());
  std::vector<run_result> client_runs(clients.size());
  // Where each system call is slow, the probes run first, one at a time as
  // the runner runs them, and the clients after them. Inside User-mode
  // Linux a row's every client at once beside the probes kept probe_poll's
  // child from writing within its budget, and the probes at once kept
  // probe_spawn's parent from its first wait for longer than its child's
  // 50 ms head start, so that a wait that did not wait found the report
  // there and passed.
  const bool one_at_a_time = named_objects || implementation().slow_system_calls;
  if (one_at_a_time) {
    for (size_t index = 0; index < probes.size(); ++index) {
      probe_runs[index] = run_probe_cell(row, probes[index]);
    }
  }
  if (!named_objects) {
    std::vector<std::thread> runs;
    const auto join_all = [&runs] {
      for (auto& run : runs) {
        run.join();
      }
      runs.clear();
    };
    if (!one_at_a_time) {
      for (size_t index = 0; index < probes.size(); ++index) {
        runs.emplace_back([&, index] { probe_runs[index] = run_probe_cell(row, probes[index]); });
      }
    }
    for (size_t index = 0; index < clients.size(); ++index) {
      runs.emplace_back([&, index] { client_runs[index] = run_client_cell(row, clients[index]); });
    }
    join_all();
  }
  // Where the implementation stops a probe before the step the row
  // deviates at, neither that probe nor the clients can show the row.
  for (size_t index = 0; index < probes.size(); ++index) {
    const auto fails = row.fails.find(probes[index]);
    if (fails != row.fails.end() && stopped_by_deviation(probes[index], probe_runs[index]) &&
        fails->second != implementation().probe_lines.at(probes[index])) {
      SKIP_IF_STOPPED_BY_DEVIATION(probes[index], probe_runs[index]);
    }
  }
  for (size_t index = 0; index < probes.size(); ++index) {
    check_probe(row, probes[index], probe_runs[index]);
  }
  for (size_t index = 0; index < clients.size(); ++index) {
    check_client(row, clients[index], client_runs[index]);
  }
}

class Row : public ::testing::TestWithParam<const deviation*> {};

TEST_P(Row, ClientsAndProbesAgree) { check_row(*GetParam(), false); }
TEST_P(Row, ProbesOfNamedObjectsAgree) { check_row(*GetParam(), true); }

std::vector<const deviation*> deviation_rows() {
  std::vector<const deviation*> rows;
  for (const auto& row : table) {
    rows.push_back(&row);
  }
  return rows;
}

std::string row_name(const ::testing::TestParamInfo<const deviation*>& info) {
  return info.param->name;
}

// Without a deviation every probe passes and every client works: the run
// to make on a new kernel.
INSTANTIATE_TEST_SUITE_P(Clean, Row, ::testing::Values(&no_deviation), row_name);
INSTANTIATE_TEST_SUITE_P(Deviations, Row, ::testing::ValuesIn(deviation_rows()), row_name);

bool is_client(const std::string& name) {
  return std::ranges::any_of(all_cases,
                             [&](const client_case& known) { return known.client == name; });
}

TEST(AgreementTable, NamesOnlyRealProgramsAndOneRowEach) {
  std::set<std::string> names;
  for (const auto& row : table) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_FALSE(row.faults.empty()) << row.name;
    for (const auto& [probe, cell] : row.fails) {
      EXPECT_TRUE(facility_clients.contains(probe)) << row.name << ": " << probe;
      EXPECT_FALSE(lines_of_cell(cell).empty()) << row.name << ": " << probe;
      for (const auto& line : lines_of_cell(cell)) {
        EXPECT_TRUE(line.starts_with("FAIL ")) << row.name << ": " << line;
      }
    }
    for (const auto& [client, part] : row.breaks) {
      EXPECT_TRUE(is_client(client)) << row.name << ": " << client;
      EXPECT_FALSE(part.empty()) << row.name << ": " << client;
    }
  }
}

// A row where a client breaks and no probe fails is a known gap, and is
// marked so with its reason; a marked row whose gap a probe now catches,
// or where no client breaks any more, must lose its mark.
TEST(AgreementTable, EveryClientBreakFailsAProbeButTheKnownGaps) {
  for (const auto& row : table) {
    const bool gap = !row.breaks.empty() && row.fails.empty();
    if (gap) {
      EXPECT_FALSE(row.known_gap.empty())
          << row.name << ": a client breaks and no probe fails, and it is no known gap";
    } else {
      EXPECT_TRUE(row.known_gap.empty())
          << row.name << " is marked a known gap, but "
          << (row.breaks.empty() ? "no client breaks" : "a probe fails");
    }
  }
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (size_t index = 0; index < names.size(); ++index) {
    text += (index == 0 ? "" : index + 1 == names.size() ? " and " : ", ") + names[index];
  }
  return text;
}

// What a PASS line means for the clients of its probe's facility: they
// work, but where the known gaps of that facility break them.
std::string pass_clause(const std::string& probe) {
  const auto& clients = facility_clients.at(probe);
  std::vector<std::string> gaps;
  for (const auto& row : table) {
    const bool of_facility = std::ranges::any_of(row.breaks, [&](const auto& entry) {
      return std::ranges::count(clients, entry.first) > 0;
    });
    if (!row.known_gap.empty() && of_facility) {
      gaps.push_back(row.known_gap.substr(0, row.known_gap.find(':')));
    }
  }
  std::string text = "They work";
  for (size_t index = 0; index < gaps.size(); ++index) {
    text += (index == 0 ? ", but for the known gaps: " : "; ") + gaps[index];
  }
  return text + ".";
}

// What a FAIL line means for the clients of its probe's facility, from the
// rows that give the line: which break and which carry on.
std::string fail_clause(const std::string& probe, const std::vector<const deviation*>& rows) {
  if (rows.empty()) {
    return "Not measured.";
  }
  std::vector<std::string> broken;
  std::vector<std::string> sometimes;
  std::vector<std::string> carried_on;
  for (const auto& client : facility_clients.at(probe)) {
    const auto broke = std::ranges::count_if(
        rows, [&](const deviation* row) { return row->breaks.contains(client); });
    if (broke == 0) {
      carried_on.push_back(client);
    } else if (broke == static_cast<long>(rows.size())) {
      broken.push_back(client);
    } else {
      sometimes.push_back(client + " in " + std::to_string(broke) + " of the " +
                          std::to_string(rows.size()) + " deviations measured");
    }
  }
  std::vector<std::string> parts;
  if (!broken.empty()) {
    parts.push_back("Breaks " + joined(broken));
  }
  if (!sometimes.empty()) {
    parts.push_back((parts.empty() ? "Breaks " : "breaks ") + joined(sometimes));
  }
  if (!carried_on.empty()) {
    parts.push_back(joined(carried_on) + (carried_on.size() == 1 ? " carries on" : " carry on"));
  }
  std::string text;
  for (const auto& part : parts) {
    text += (text.empty() ? "" : "; ") + part;
  }
  return text + ".";
}

struct verdict_row {
  std::string probe;
  std::string pattern;
  std::string meaning;
  std::string for_the_clients;
  bool says_it = false;
};

// The probes' pages, as the build made their verdict tables into the table
// beside the runner (the clients' cell follows the meaning, after "For the
// clients:").
std::vector<verdict_row> installed_verdict_rows() {
  std::ifstream installed(VERDICT_TABLE);
  const std::string marker = " For the clients: ";
  std::vector<verdict_row> rows;
  std::string probe;
  std::string line;
  while (std::getline(installed, line)) {
    if (line.starts_with("# probe_")) {
      probe = line.substr(2);
    } else if (line == "# Error numbers") {
      probe.clear();
    }
    const auto tab = line.find('\t');
    if (line.starts_with('#') || tab == std::string::npos || !facility_clients.contains(probe)) {
      continue;
    }
    const auto at = line.find(marker, tab);
    rows.push_back({probe, line.substr(0, tab), line.substr(tab + 1),
                    at == std::string::npos ? "" : line.substr(at + marker.size()),
                    at != std::string::npos});
  }
  return rows;
}

// Each line the table gives belongs to the page's row that stands for it
// first, as the runner finds it. A page's row may hold several lines, which
// the installed table gives one by one with the same meaning; the row's
// cell for the clients must begin with what the table's rows for any of
// its lines say.
TEST(AgreementTable, ProbePagesSayWhatEachVerdictLineMeansForTheClients) {
  const auto rows = installed_verdict_rows();
  ASSERT_FALSE(rows.empty()) << VERDICT_TABLE;
  std::vector<size_t> page_row_of(rows.size());
  for (size_t index = 1; index < rows.size(); ++index) {
    const bool same = rows[index].probe == rows[index - 1].probe &&
                      rows[index].meaning == rows[index - 1].meaning;
    page_row_of[index] = page_row_of[index - 1] + (same ? 0 : 1);
  }
  std::map<size_t, std::vector<const deviation*>> given;
  for (const auto& deviation_row : table) {
    for (const auto& [probe, cell] : deviation_row.fails) {
      for (const auto& line : lines_of_cell(cell)) {
        const auto first = std::ranges::find_if(rows, [&](const verdict_row& row) {
          return row.probe == probe && stands_for(row.pattern, with_platform_numbers(line));
        });
        ASSERT_NE(first, rows.end())
            << deviation_row.name << ": no row on the probe's page for " << line;
        given[page_row_of[first - rows.begin()]].push_back(&deviation_row);
      }
    }
  }
  for (size_t index = 0; index < rows.size(); ++index) {
    const auto& row = rows[index];
    ASSERT_TRUE(row.says_it) << row.probe << " \"" << row.pattern
                             << "\": its page says nothing of the clients";
    const std::string expected = row.pattern.starts_with("PASS ")
                                     ? pass_clause(row.probe)
                                     : fail_clause(row.probe, given[page_row_of[index]]);
    // The clause may go on, after a colon, with the reason.
    const std::string clause = expected.substr(0, expected.size() - 1);
    const bool begins_so =
        row.for_the_clients.starts_with(clause) &&
        std::string_view(".:").find(row.for_the_clients[clause.size()]) != std::string::npos;
    EXPECT_TRUE(begins_so) << row.probe << " \"" << row.pattern << "\": its page says \""
                           << row.for_the_clients << "\", the agreement table \"" << expected
                           << "\"";
  }
}

}  // namespace
