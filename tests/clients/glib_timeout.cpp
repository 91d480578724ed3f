// A repeating g_timeout_add on the default main context, as an application
// polls for work or animates: each tick must come neither before its time
// nor long after it.
#include <glib.h>

#include <string>
#include <vector>

#include "client_line.h"

namespace {

constexpr const char* client = "glib-timeout";
constexpr guint interval_ms = 50;
constexpr int ticks_wanted = 6;
// GLib rounds the wait up to whole milliseconds and counts the next tick
// from the iteration that ran the last, so no tick comes before its time
// on the interval's schedule (a late one moves the later ones on, and the
// lateness is judged from tick to tick); two milliseconds cover the
// clocks' rounding.
constexpr std::chrono::milliseconds most_early{2};
// A loaded machine makes a tick late, by a few intervals where the loop
// spins beside other work on two CPUs; one later still has waited for
// something else.
constexpr std::chrono::milliseconds most_late{interval_ms + 250};
constexpr std::chrono::milliseconds own_limit{interval_ms * ticks_wanted + 1000};

struct ticks {
  std::chrono::steady_clock::time_point start;
  std::vector<std::chrono::milliseconds> at;
};

gboolean on_tick(gpointer data) {
  auto* seen = static_cast<ticks*>(data);
  seen->at.push_back(since(seen->start));
  return seen->at.size() < ticks_wanted ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  start_watchdog(client);
  ticks seen;
  seen.start = std::chrono::steady_clock::now();
  const guint source = g_timeout_add(interval_ms, on_tick, &seen);
  while (seen.at.size() < ticks_wanted && since(seen.start) < own_limit) {
    g_main_context_iteration(nullptr, TRUE);
  }
  if (seen.at.size() < ticks_wanted) {
    g_source_remove(source);
  }
  std::string times;
  for (const auto& at : seen.at) {
    times += (times.empty() ? "" : ", ") + std::to_string(at.count());
  }
  const std::string seen_line = std::to_string(seen.at.size()) + " ticks of " +
                                std::to_string(interval_ms) + " ms at " + times + " ms";
  if (seen.at.size() < ticks_wanted) {
    return report(client, false,
                  "only " + seen_line + " within " + std::to_string(own_limit.count()) + " ms");
  }
  for (size_t index = 0; index < seen.at.size(); ++index) {
    const auto gap =
        seen.at[index] - (index == 0 ? std::chrono::milliseconds{} : seen.at[index - 1]);
    if (seen.at[index] < std::chrono::milliseconds{interval_ms * (index + 1)} - most_early) {
      return report(client, false, seen_line + ": tick " + std::to_string(index + 1) + " early");
    }
    if (gap > std::chrono::milliseconds{interval_ms} + most_late) {
      return report(client, false, seen_line + ": tick " + std::to_string(index + 1) + " late");
    }
  }
  return report(client, true, seen_line);
}
