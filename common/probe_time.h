// Time as the probes measure it: a clock reading as one count of
// nanoseconds and back, and the whole milliseconds between two readings.
#pragma once

#include <ctime>

constexpr long long nanoseconds_per_second = 1000000000LL;
constexpr long long nanoseconds_per_millisecond = 1000000LL;

inline long long nanoseconds_of(const timespec& time) {
  return time.tv_sec * nanoseconds_per_second + time.tv_nsec;
}

inline timespec timespec_of(long long nanoseconds) {
  return {.tv_sec = static_cast<time_t>(nanoseconds / nanoseconds_per_second),
          .tv_nsec = static_cast<long>(nanoseconds % nanoseconds_per_second)};
}

inline long long milliseconds_between(const timespec& start, const timespec& end) {
  return (nanoseconds_of(end) - nanoseconds_of(start)) / nanoseconds_per_millisecond;
}
