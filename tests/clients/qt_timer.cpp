// A repeating QTimer, as a Qt application polls for work or animates:
// each tick must come neither much before its time nor long after it. Qt
// picks its dispatcher by the environment (QT_NO_GLIB=1 gives its own
// rather than GLib's), and the line names the one that ran.
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTimer>
#include <string>
#include <vector>

#include "client_line.h"

namespace {

constexpr const char* client = "qt-timer";
constexpr int interval_ms = 50;
constexpr size_t ticks_wanted = 6;
// A timer of Qt's default kind, coarse, may fire up to 5% of its interval
// early, on either dispatcher, and Qt's own counts the next from there; a
// millisecond more covers the clocks' rounding. A tick is early when it
// comes sooner than that after the one before and sooner than that many
// shortened intervals after the start: one that follows a late tick may
// come soon after it, in its time.
constexpr std::chrono::microseconds shortest{interval_ms * 950 - 1000};
// A loaded machine makes a tick late, by a few intervals where the loop
// spins beside other work on two CPUs; one later still has waited for
// something else.
constexpr std::chrono::milliseconds most_late{interval_ms + 250};
constexpr int limit_ms = interval_ms * static_cast<int>(ticks_wanted) + 1000;

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const std::string name = std::string(client) + " (" +
                           QAbstractEventDispatcher::instance()->metaObject()->className() + ")";
  start_watchdog(name);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::milliseconds> at;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    at.push_back(since(start));
    if (at.size() == ticks_wanted) {
      QCoreApplication::quit();
    }
  });
  QTimer::singleShot(limit_ms, &application, &QCoreApplication::quit);
  ticker.start(interval_ms);
  QCoreApplication::exec();
  ticker.stop();

  std::string times;
  for (const auto& tick : at) {
    times += (times.empty() ? "" : ", ") + std::to_string(tick.count());
  }
  const std::string seen = std::to_string(at.size()) + " ticks of " + std::to_string(interval_ms) +
                           " ms at " + times + " ms";
  if (at.size() < ticks_wanted) {
    return report(name, false, "only " + seen + " within " + std::to_string(limit_ms) + " ms");
  }
  const std::chrono::milliseconds interval{interval_ms};
  for (size_t index = 0; index < at.size(); ++index) {
    const auto gap = at[index] - (index == 0 ? std::chrono::milliseconds{} : at[index - 1]);
    if (gap < shortest && at[index] < shortest * static_cast<int>(index + 1)) {
      return report(name, false, seen + ": tick " + std::to_string(index + 1) + " early");
    }
    if (gap > interval + most_late) {
      return report(name, false, seen + ": tick " + std::to_string(index + 1) + " late");
    }
  }
  return report(name, true, seen);
}
