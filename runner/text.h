// Text that grows as it is written, on the C library's heap alone: the
// runner, like the probes, needs no C++ runtime.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

// Gathers bytes in one heap buffer: the append functions get room from reserve, which alone grows
// the buffer, then write at the end and advance size. Size leaves out the closing NUL, so contents
// may hold NULs of their own. There is no destructor and a copy shares the pointer, so one owner
// must call release.
struct text {
  char* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;

  [[nodiscard]] const char* c_str() const { return data == nullptr ? "" : data; }
  [[nodiscard]] bool empty() const { return size == 0; }
};

inline void out_of_memory() {
  static const char message[] = "run-probes: out of memory\n";
  const ssize_t ignored = write(2, message, sizeof message - 1);
  (void)ignored;
  // Ends the process without running exit handlers or flushing stdio buffers.
  _exit(2);
}

inline void reserve(text& into, size_t more) {
  if (into.size + more + 1 <= into.capacity) {
    return;
  }
  size_t capacity = into.capacity == 0 ? 256 : into.capacity;
  // The 1 is for the closing NUL: with size 250 and 300 more, 551 bytes are needed, so 256 doubles
  // to 1024.
  while (capacity < into.size + more + 1) {
    capacity *= 2;
  }
  auto* grown = static_cast<char*>(realloc(into.data, capacity));
  if (grown == nullptr) {
    out_of_memory();
  }
  into.data = grown;
  into.capacity = capacity;
}

inline void append(text& into, const char* bytes, size_t length) {
  reserve(into, length);
  memcpy(into.data + into.size, bytes, length);
  into.size += length;
  into.data[into.size] = '\0';
}

inline void append(text& into, const char* string) { append(into, string, strlen(string)); }

inline void append(text& into, const text& more) { append(into, more.c_str(), more.size); }

__attribute__((format(printf, 2, 3))) inline void appendf(text& into, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  // The measuring vsnprintf uses up its argument list, so the second pass that writes needs a
  // copy.
  va_copy(again, arguments);
  const int length = vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  if (length > 0) {
    reserve(into, static_cast<size_t>(length));
    vsnprintf(into.data + into.size, static_cast<size_t>(length) + 1, format, again);
    into.size += static_cast<size_t>(length);
  }
  va_end(again);
}

// Appends all that `fd` gives until its end, or an error, and closes it.
inline void append_to_end(text& into, int fd) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is not the end of the data.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    append(into, buffer, static_cast<size_t>(got));
  }
  close(fd);
}

// Keeps the buffer and its capacity for reuse.
inline void clear(text& into) {
  into.size = 0;
  if (into.data != nullptr) {
    into.data[0] = '\0';
  }
}

inline void release(text& into) {
  free(into.data);
  into = text{};
}

inline bool starts_with(const char* string, const char* prefix) {
  return strncmp(string, prefix, strlen(prefix)) == 0;
}

inline bool ends_with(const char* string, size_t length, const char* suffix) {
  const size_t suffix_length = strlen(suffix);
  // Checking the length first keeps the subtraction from pointing before the string.
  return length >= suffix_length &&
         memcmp(string + length - suffix_length, suffix, suffix_length) == 0;
}
