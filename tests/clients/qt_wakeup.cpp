// A Qt application's main thread woken by a call queued from another
// thread, then left idle, where its dispatcher must sleep and not spin. Qt
// picks its dispatcher by the environment (QT_NO_GLIB=1 gives its own
// rather than GLib's), and the line names the one that ran.
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#ifdef HAVE_GLIB
#include <glib.h>
#endif

#include "client_line.h"

namespace {

constexpr const char* client = "qt-wakeup";
// The call comes this long after the loop first went to wait, so that it
// finds the loop waiting: one that comes sooner, while the loop is still
// starting (which on a slow system takes longer than any fixed pause), is
// seen without a wake-up.
constexpr std::chrono::milliseconds before_wakeup{50};
constexpr int wakeup_limit_ms = 1000;
constexpr int idle_ms = 300;
// A sound wake-up takes a few milliseconds; one that comes only with the
// limit's timeout, which ends the same wait, is a lost wake-up.
constexpr std::chrono::milliseconds most_wakeup_latency{500};
// A dispatcher that waits as it should wakes for the timer alone, and a few
// times more at most; one that spins wakes thousands of times.
constexpr int most_idle_wakes = 10;
constexpr std::chrono::milliseconds most_idle_cpu{100};

#ifdef HAVE_GLIB
// GLib's dispatcher can spin in its context without waking Qt's: Qt then
// sees two wakes and only the CPU time shows it, which on a loaded machine
// stays low. A source that counts the context's iterations shows it
// whatever the load.
struct iteration_counter {
  GSource source;
  int* iterations;
};

gboolean count_iteration(GSource* source, gint* timeout) {
  ++*reinterpret_cast<iteration_counter*>(source)->iterations;
  *timeout = -1;
  return FALSE;
}

GSourceFuncs counting_funcs = {count_iteration, nullptr, nullptr, nullptr, nullptr, nullptr};

void count_glib_iterations(int* iterations) {
  GSource* source = g_source_new(&counting_funcs, sizeof(iteration_counter));
  reinterpret_cast<iteration_counter*>(source)->iterations = iterations;
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

// GLib's dispatcher says it is about to block before its context has
// checked its sources, and a call made on a loaded processor between the
// two is seen without a wake-up. Its context's own poll says when it waits.
std::atomic<bool>* glib_waiting = nullptr;
GPollFunc glib_poll = nullptr;

gint poll_noting_waits(GPollFD* descriptors, guint count, gint timeout) {
  if (timeout != 0) {
    *glib_waiting = true;
  }
  return glib_poll(descriptors, count, timeout);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  const std::string name = std::string(client) + " (" + dispatcher->metaObject()->className() + ")";
  start_watchdog(name);
  int wakes = 0;
  QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [&] { ++wakes; });
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &application, &QCoreApplication::quit);

  std::atomic<bool> waiting = false;
  [[maybe_unused]] const bool glib_dispatcher =
      std::string(dispatcher->metaObject()->className()) == "QEventDispatcherGlib";
  bool polls_noted = false;
  QMetaObject::Connection connection;
#ifdef HAVE_GLIB
  if (glib_dispatcher) {
    glib_waiting = &waiting;
    glib_poll = g_main_context_get_poll_func(g_main_context_default());
    g_main_context_set_poll_func(g_main_context_default(), poll_noting_waits);
    polls_noted = true;
  }
#endif
  if (!polls_noted) {
    connection = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock,
                                  [&] { waiting = true; });
  }
  bool ran = false;
  QThread* ran_in = nullptr;
  std::chrono::steady_clock::time_point sent;
  std::chrono::milliseconds after{};
  std::thread worker([&] {
    // Bounded by the limit: a loop that never waits has its call made then.
    wait_until_set(waiting, std::chrono::milliseconds(wakeup_limit_ms));
    std::this_thread::sleep_for(before_wakeup);
    sent = std::chrono::steady_clock::now();
    QMetaObject::invokeMethod(
        &application,
        [&] {
          ran = true;
          ran_in = QThread::currentThread();
          after = since(sent);
          QCoreApplication::quit();
        },
        Qt::QueuedConnection);
  });
  limit.start(wakeup_limit_ms);
  QCoreApplication::exec();
  worker.join();
  QObject::disconnect(connection);
#ifdef HAVE_GLIB
  if (glib_dispatcher) {
    g_main_context_set_poll_func(g_main_context_default(), glib_poll);
  }
#endif
  limit.stop();
  if (!ran) {
    return report(
        name, false,
        "the other thread's call never ran within " + std::to_string(wakeup_limit_ms) + " ms");
  }
  if (after > most_wakeup_latency) {
    return report(name, false,
                  "the other thread's call ran only " + std::to_string(after.count()) +
                      " ms after it was made: the wait was not woken");
  }
  if (ran_in != application.thread()) {
    return report(name, false, "the other thread's call ran outside the main thread");
  }

  bool idle_over = false;
  QTimer idle;
  idle.setSingleShot(true);
  QObject::connect(&idle, &QTimer::timeout, [&] {
    idle_over = true;
    QCoreApplication::quit();
  });
  wakes = 0;
  int glib_iterations = 0;
#ifdef HAVE_GLIB
  if (glib_dispatcher) {
    count_glib_iterations(&glib_iterations);
  }
#endif
  const auto cpu_before = process_cpu_time();
  idle.start(idle_ms);
  limit.start(wakeup_limit_ms);
  QCoreApplication::exec();
  const auto cpu = process_cpu_time() - cpu_before;
  wakes = std::max(wakes, glib_iterations);

  const std::string woke = "woke " + std::to_string(after.count()) + " ms after the call";
  if (!idle_over) {
    return report(name, false,
                  woke + ", then its " + std::to_string(idle_ms) + " ms timer never fired");
  }
  const std::string idled = woke + ", then idle " + std::to_string(idle_ms) + " ms in " +
                            std::to_string(wakes) + " wakes and " + std::to_string(cpu.count()) +
                            " ms of CPU";
  if (wakes > most_idle_wakes || cpu > most_idle_cpu) {
    return report(name, false, idled + ": it spins");
  }
  return report(name, true, idled);
}
