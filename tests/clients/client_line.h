// What every client prints: one line, "works NAME: WHAT IT SAW" with exit
// status 0, or "breaks NAME: WHAT WENT WRONG" with exit status 1.
#pragma once

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// The exit status of the line printed, or -1 before it.
inline std::atomic<int>& reported_status() {
  static std::atomic<int> status{-1};
  return status;
}

// Prints the client's line; main returns what it returns.
inline int report(const std::string& client, bool works, const std::string& detail) {
  std::printf("%s %s: %s\n", works ? "works" : "breaks", client.c_str(), detail.c_str());
  std::fflush(stdout);
  reported_status() = works ? 0 : 1;
  return works ? 0 : 1;
}

inline std::string with_errno(const std::string& step, int error) {
  return step + " (errno=" + std::to_string(error) + ")";
}

inline std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// Waits until `flag` is set or `limit` has passed, whichever comes first.
inline void wait_until_set(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (!flag && since(start) < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// CPU time the whole process has used: an idle event loop that spins shows
// here even where it reports no extra iterations.
inline std::chrono::milliseconds process_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::milliseconds(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

// How long the calling thread has been running or ready to run, from the
// scheduler's account (/proc/thread-self/schedstat: time on a CPU, then
// time waiting for one), or its CPU time where there is no such account.
// A thread that spins is ready all the time, however loaded the machine,
// where its CPU time shrinks with its share of a CPU.
inline std::chrono::milliseconds runnable_time() {
  if (std::FILE* stat = std::fopen("/proc/thread-self/schedstat", "r"); stat != nullptr) {
    unsigned long long on_cpu_ns = 0;
    unsigned long long waiting_ns = 0;
    const int read = std::fscanf(stat, "%llu %llu", &on_cpu_ns, &waiting_ns);
    std::fclose(stat);
    if (read == 2) {
      return std::chrono::milliseconds((on_cpu_ns + waiting_ns) / 1000000);
    }
  }
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::milliseconds(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

// The clients bound their own waits, but a library call that never returns
// on a deviating system would still hang one: a watchdog thread then ends
// the client with its breaks line, or, where the line is out and only the
// library's clean-up hangs (QProcess waits for a child it cannot reap),
// with the line's status and no second line. It takes no signal, so that
// signals stay for the thread that the library expects them in. Where the
// harness says the system is slow (CLIENT_TIME_SCALE), the limit is that
// many times as long: a one-CPU guest that starts a row's every probe and
// client at once left one of them short of its line for 5 s.
// How many times as long as natively the harness says this system takes
// (CLIENT_TIME_SCALE), 1 at least.
inline long time_scale() {
  const char* scale = std::getenv("CLIENT_TIME_SCALE");
  const long times = scale == nullptr ? 1 : std::strtol(scale, nullptr, 10);
  return times > 1 ? times : 1;
}

// A client whose library crashes on a deviating system still gives its
// line: a handler of the fatal signals writes it, naming the signal and
// the stage set last, and ends the client with the breaks status.
inline char* crash_line() {
  static char line[256];
  return line;
}

inline void set_crash_stage(const std::string& client, const std::string& stage) {
  std::snprintf(crash_line(), 256, "breaks %s: crashed %s, by signal ", client.c_str(),
                stage.c_str());
}

inline void report_crash(int signal_number) {
  char* line = crash_line();
  size_t length = 0;
  while (line[length] != '\0') {
    ++length;
  }
  char number[4] = {static_cast<char>('0' + signal_number / 10 % 10),
                    static_cast<char>('0' + signal_number % 10), '\n', '\0'};
  const char* digits = signal_number >= 10 ? number : number + 1;
  ssize_t ignored = write(STDOUT_FILENO, line, length);
  ignored = write(STDOUT_FILENO, digits, signal_number >= 10 ? 3 : 2);
  static_cast<void>(ignored);
  _exit(1);
}

inline void report_crashes(const std::string& client, const std::string& stage) {
  set_crash_stage(client, stage);
  for (const int fatal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    std::signal(fatal, report_crash);
  }
}

inline void start_watchdog(const std::string& client,
                           std::chrono::seconds limit = std::chrono::seconds(5)) {
  limit *= time_scale();
  sigset_t all{};
  sigset_t kept{};
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &kept);
  std::thread([client, limit] {
    std::this_thread::sleep_for(limit);
    const int status = reported_status();
    if (status >= 0) {
      _exit(status);
    }
    report(client, false, "still running after " + std::to_string(limit.count()) + " s");
    _exit(1);
  }).detach();
  pthread_sigmask(SIG_SETMASK, &kept, nullptr);
}
