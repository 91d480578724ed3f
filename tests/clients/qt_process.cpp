// A program started with QProcess, as a Qt application runs a helper, and
// its end reported with its exit code through the event loop. The child is
// this program again, told to end at once with the code.
#include <QCoreApplication>
#include <QProcess>
#include <QTimer>
#include <cstring>
#include <string>

#include "client_line.h"

namespace {

constexpr const char* client = "qt-process";
constexpr int exit_code = 42;
constexpr const char* child_option = "--exit-with-code";
constexpr int finish_limit_ms = 2000;
// An end reported later than this was not what woke the loop: the loop's
// own timer was.
constexpr int report_limit_ms = 1000;

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], child_option) == 0) {
    return exit_code;
  }
  start_watchdog(client);
  QCoreApplication application(argc, argv);
  QProcess process;
  process.setProgram(QCoreApplication::applicationFilePath());
  process.setArguments({child_option});
  process.setProcessChannelMode(QProcess::ForwardedChannels);

  bool finished = false;
  int code = -1;
  QProcess::ExitStatus status = QProcess::NormalExit;
  std::string error;
  QObject::connect(&process, &QProcess::finished, [&](int ended_with, QProcess::ExitStatus how) {
    finished = true;
    code = ended_with;
    status = how;
    QCoreApplication::quit();
  });
  QObject::connect(&process, &QProcess::errorOccurred, [&](QProcess::ProcessError) {
    if (error.empty()) {
      error = process.errorString().toStdString();
    }
    if (process.state() == QProcess::NotRunning) {
      QCoreApplication::quit();
    }
  });
  const int finish_limit = finish_limit_ms * static_cast<int>(time_scale());
  const int report_limit = report_limit_ms * static_cast<int>(time_scale());
  QTimer::singleShot(finish_limit, &application, &QCoreApplication::quit);
  const auto started = std::chrono::steady_clock::now();
  std::chrono::milliseconds reported_after{};
  QObject::connect(&process, &QProcess::finished, [&] { reported_after = since(started); });
  process.start();
  QCoreApplication::exec();

  if (!finished) {
    process.kill();
    process.waitForFinished(finish_limit);
    if (!error.empty()) {
      return report(client, false, "QProcess failed: " + error);
    }
    return report(
        client, false,
        "the child's end was never reported within " + std::to_string(finish_limit) + " ms");
  }
  if (reported_after.count() > report_limit) {
    return report(client, false,
                  "the child's end was reported only after " +
                      std::to_string(reported_after.count()) + " ms");
  }
  if (status != QProcess::NormalExit) {
    return report(client, false,
                  "QProcess says the child crashed" + (error.empty() ? "" : ": " + error));
  }
  if (code != exit_code) {
    return report(client, false,
                  "QProcess reported exit code " + std::to_string(code) + ", not " +
                      std::to_string(exit_code));
  }
  return report(client, true, "QProcess reported exit code " + std::to_string(exit_code));
}
