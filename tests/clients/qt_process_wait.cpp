// Programs started with QProcess and waited for with waitForFinished, as a
// Qt application runs a helper to its end or stops one: one that exits
// with a code, one ended by kill() and one by terminate(). QProcess must
// report the code for the first and a crash for the others. The children
// are this program again, told what to do.
#include <unistd.h>
#include <QCoreApplication>
#include <QProcess>
#include <cstring>
#include <iterator>
#include <string>

#include "client_line.h"

namespace {

constexpr const char* client = "qt-process-wait";
constexpr int exit_code = 42;
constexpr const char* exit_option = "--exit-with-code";
// A child to be ended waits no longer than this for its signal.
constexpr const char* hold_option = "--hold";
constexpr unsigned hold_limit_s = 5;
// Each wait's own limit, short enough that a child whose every wait runs
// out still gives its line within the watchdog's time.
constexpr int start_limit_ms = 1000;
constexpr int finish_limit_ms = 1000;
// A start or an end is seen within a few milliseconds; a wait that took
// this long was not woken by it, only by its own limit.
constexpr int report_limit_ms = 500;

// How a run of one child ended, as QProcess tells it.
std::string outcome(QProcess& process) {
  if (process.exitStatus() == QProcess::CrashExit) {
    return "a crash";
  }
  return "exit code " + std::to_string(process.exitCode());
}

// Runs this program with `option` in `process`, ends it with `end` unless
// null, and waits for it; what QProcess then reports, or what went wrong
// first. `finished` says whether the end was reported in time.
std::string run_child(QProcess& process, const char* option, void (QProcess::*end)(),
                      bool& finished) {
  process.setProgram(QCoreApplication::applicationFilePath());
  process.setArguments({option});
  process.setProcessChannelMode(QProcess::ForwardedChannels);
  const int scale = static_cast<int>(time_scale());
  const auto late = [&](std::chrono::steady_clock::time_point start) {
    return since(start).count() > report_limit_ms * scale;
  };
  auto start = std::chrono::steady_clock::now();
  process.start();
  if (!process.waitForStarted(start_limit_ms * scale)) {
    return "did not start: " + process.errorString().toStdString();
  }
  if (late(start)) {
    const std::string after = std::to_string(since(start).count());
    process.kill();
    process.waitForFinished(finish_limit_ms * scale);
    return "was reported started only after " + after + " ms";
  }
  if (end != nullptr) {
    (process.*end)();
  }
  start = std::chrono::steady_clock::now();
  finished = process.waitForFinished(finish_limit_ms * scale);
  if (finished && late(start)) {
    finished = false;
    return "was reported ended only after " + std::to_string(since(start).count()) + " ms";
  }
  if (!finished) {
    const std::string error = process.errorString().toStdString();
    process.kill();
    process.waitForFinished(finish_limit_ms * scale);
    return "was never reported ended within " + std::to_string(finish_limit_ms * scale) +
           " ms: " + error;
  }
  return outcome(process);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], exit_option) == 0) {
    return exit_code;
  }
  if (argc == 2 && std::strcmp(argv[1], hold_option) == 0) {
    sleep(hold_limit_s);
    return 0;
  }
  start_watchdog(client);
  QCoreApplication application(argc, argv);
  struct child {
    const char* name;
    const char* option;
    void (QProcess::*end)();
    std::string expected;
  };
  const child children[] = {
      {"exiting", exit_option, nullptr, "exit code " + std::to_string(exit_code)},
      {"killed", hold_option, &QProcess::kill, "a crash"},
      {"terminated", hold_option, &QProcess::terminate, "a crash"},
  };
  // Kept until the line is out: QProcess waits for a child it never saw
  // end as it goes, and the watchdog then ends the client.
  QProcess processes[std::size(children)];
  std::string seen;
  for (size_t index = 0; index < std::size(children); ++index) {
    const auto& [name, option, end, expected] = children[index];
    bool finished = false;
    const std::string reported = run_child(processes[index], option, end, finished);
    if (!finished) {
      return report(client, false, std::string("the ") + name + " child " + reported);
    }
    if (reported != expected) {
      return report(
          client, false,
          std::string("the ") + name + " child was reported as " + reported + ", not " + expected);
    }
    seen += (seen.empty() ? "" : ", ") + std::string(name) + " child: " + reported;
  }
  return report(client, true, "QProcess::waitForFinished reported the " + seen);
}
