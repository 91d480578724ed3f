// A QSocketNotifier on one end of a socket pair that another thread writes
// to, as a Qt application watches a connection or a helper's pipe: the
// notifier must fire soon after the byte is written, and once the byte is
// read it must stay quiet. Qt picks its dispatcher by the environment
// (QT_NO_GLIB=1 gives its own rather than GLib's), and the line names the
// one that ran. The pair is non-blocking, so that a notifier that fires
// with nothing to read is counted rather than hangs the read.
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "client_line.h"

namespace {

constexpr const char* client = "qt-notifier";
constexpr std::chrono::milliseconds before_write{100};
constexpr int notify_limit_ms = 1000;
constexpr int quiet_ms = 300;
// A sound notifier fires within a few milliseconds; one that fires only
// with the limit's timer, which ends the same wait, was not woken by the
// byte.
constexpr std::chrono::milliseconds most_latency{500};
constexpr char sent_byte = 'N';

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const std::string name = std::string(client) + " (" +
                           QAbstractEventDispatcher::instance()->metaObject()->className() + ")";
  start_watchdog(name);
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) < 0) {
    return report(name, false, with_errno("socketpair failed", errno));
  }
  int fired = 0;
  int fired_unread = 0;
  std::chrono::steady_clock::time_point sent;
  std::chrono::milliseconds after{-1};
  QSocketNotifier notifier(ends[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    ++fired;
    char received = 0;
    if (read(ends[0], &received, 1) != 1) {
      ++fired_unread;
      return;
    }
    if (after.count() < 0) {
      after = since(sent);
      QCoreApplication::quit();
    }
  });
  std::atomic<bool> written = false;
  std::thread writer([&] {
    std::this_thread::sleep_for(before_write);
    sent = std::chrono::steady_clock::now();
    written = write(ends[1], &sent_byte, 1) == 1;
  });
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &application, &QCoreApplication::quit);
  limit.start(notify_limit_ms);
  QCoreApplication::exec();
  writer.join();

  std::string line;
  bool works = false;
  if (!written) {
    line = "the other thread's write failed";
  } else if (after.count() < 0) {
    line = "the notifier never fired within " + std::to_string(notify_limit_ms) +
           " ms of the other thread's write";
  } else if (after > most_latency) {
    line = "the notifier fired only " + std::to_string(after.count()) +
           " ms after the other thread's write: the wait was not woken";
  } else {
    // Read empty: a notifier that fires now has nothing to say.
    const int fired_before = fired;
    QTimer::singleShot(quiet_ms, &application, &QCoreApplication::quit);
    QCoreApplication::exec();
    const int more = fired - fired_before;
    line = "fired " + std::to_string(after.count()) + " ms after the other thread's write, then " +
           std::to_string(more) + " times in " + std::to_string(quiet_ms) +
           " ms with nothing to read";
    works = more == 0 && fired_unread == 0;
  }
  notifier.setEnabled(false);
  close(ends[0]);
  close(ends[1]);
  return report(name, works, line);
}
