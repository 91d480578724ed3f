// What both Wayland clients need of a libwayland-server event loop.
#pragma once

#include <wayland-server-core.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "client_line.h"

// libwayland reports what goes wrong inside its loop (a short read of a
// descriptor) only through its log, and goes on: a client keeps the first
// message to break with it.
inline std::string& first_wayland_log_message() {
  static std::string message;
  return message;
}

inline void keep_first_log_message(const char* format, va_list arguments) {
  std::string& message = first_wayland_log_message();
  if (message.empty()) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, arguments);
    message = text;
    while (!message.empty() && message.back() == '\n') {
      message.pop_back();
    }
  }
}

// Dispatches until `done` holds or `limit` has passed; the errno of a
// dispatch that failed, or 0.
template <typename Done>
int dispatch_until(wl_event_loop* loop, std::chrono::milliseconds limit, Done done) {
  const auto start = std::chrono::steady_clock::now();
  while (!done() && since(start) < limit) {
    const auto left = limit - since(start);
    if (wl_event_loop_dispatch(loop, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
      return errno;
    }
  }
  return 0;
}
