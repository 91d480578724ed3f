// What a probe's line is: which verdict form it has for its tag, how it is
// shown, and what the verdict table beside the runner says it tells you.
#pragma once

#include <cstring>

#include "text.h"

enum class verdict_form { none, pass, fail };

inline bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_upper_hex(char c) { return is_digit(c) || (c >= 'A' && c <= 'F'); }

// Whether every one of the `length` characters at `from` is a lower-case
// letter, a digit or one of `others`.
inline bool made_of(const char* from, size_t length, const char* others) {
  for (size_t index = 0; index < length; ++index) {
    const char c = from[index];
    if (!is_lower(c) && !is_digit(c) && (c == '\0' || strchr(others, c) == nullptr)) {
      return false;
    }
  }
  return true;
}

// Whether the `length` characters at `from` are -?[0-9]+.
inline bool is_number(const char* from, size_t length) {
  if (length > 0 && from[0] == '-') {
    ++from;
    --length;
  }
  if (length == 0) {
    return false;
  }
  for (size_t index = 0; index < length; ++index) {
    if (!is_digit(from[index])) {
      return false;
    }
  }
  return true;
}

// The form of `line` (its `length` bytes, which may hold a NUL) for
// facility tag `tag`:
//   PASS TAG
//   FAIL TAG: STEP (errno=N)   STEP [a-z][a-z0-9_ -]*, N -?[0-9]+
//   FAIL TAG: NAME=VALUE       NAME [a-z][a-z0-9_ -]*, VALUE -?[0-9]+ or 0x and 8 of [0-9A-F]
//   FAIL timerfd: timeout waiting for expiration
inline verdict_form form_of(const char* line, size_t length, const char* tag) {
  const size_t tag_length = strlen(tag);
  if (tag_length == 0 || !made_of(tag, tag_length, "_")) {
    return verdict_form::none;
  }
  if (length == 5 + tag_length && memcmp(line, "PASS ", 5) == 0 &&
      memcmp(line + 5, tag, tag_length) == 0) {
    return verdict_form::pass;
  }
  static const char timeout_line[] = "FAIL timerfd: timeout waiting for expiration";
  if (strcmp(tag, "timerfd") == 0 && length == sizeof timeout_line - 1 &&
      memcmp(line, timeout_line, length) == 0) {
    return verdict_form::fail;
  }
  const size_t head = 5 + tag_length + 2;
  if (length <= head || memcmp(line, "FAIL ", 5) != 0 || memcmp(line + 5, tag, tag_length) != 0 ||
      memcmp(line + 5 + tag_length, ": ", 2) != 0 || !is_lower(line[head])) {
    return verdict_form::none;
  }
  const char* report = line + head;
  const size_t report_length = length - head;

  // A failing-step report: the last " (errno=" starts its number.
  static const char errno_open[] = " (errno=";
  const size_t open_length = sizeof errno_open - 1;
  if (report[report_length - 1] == ')') {
    for (size_t at = report_length; at-- > 0;) {
      if (at + open_length <= report_length && memcmp(report + at, errno_open, open_length) == 0) {
        const char* number = report + at + open_length;
        const size_t number_length = report_length - at - open_length - 1;
        if (made_of(report, at, "_ -") && is_number(number, number_length)) {
          return verdict_form::fail;
        }
        break;
      }
    }
  }
  // A value report: the first '=' ends its name.
  const char* equals = static_cast<const char*>(memchr(report, '=', report_length));
  if (equals == nullptr) {
    return verdict_form::none;
  }
  const size_t name_length = static_cast<size_t>(equals - report);
  const char* value = equals + 1;
  const size_t value_length = report_length - name_length - 1;
  if (!made_of(report, name_length, "_ -")) {
    return verdict_form::none;
  }
  if (value_length == 10 && value[0] == '0' && value[1] == 'x') {
    for (size_t index = 2; index < value_length; ++index) {
      if (!is_upper_hex(value[index])) {
        return verdict_form::none;
      }
    }
    return verdict_form::fail;
  }
  return is_number(value, value_length) ? verdict_form::fail : verdict_form::none;
}

// What a probe wrote, as it can be shown: its first line, printable ASCII
// only, at most 200 characters, so that it cannot drive a terminal or
// break the XML.
constexpr size_t shown_length = 200;
inline void append_printable(text& into, const char* bytes, size_t length) {
  for (size_t index = 0; index < length && index < shown_length && bytes[index] != '\n'; ++index) {
    const char c = bytes[index];
    const char shown = c >= ' ' && c <= '~' ? c : '?';
    append(into, &shown, 1);
  }
}

// The verdict table: one row a line, the line as a probe prints it (N
// standing for a number, 0xNNNNNNNN for a word), a tab and what it tells
// you; rows "errno=N<tab>NAME" name the target's error numbers.
struct verdict_table {
  text rows;
  bool loaded = false;
};

// Whether `line` is one that the row's line `pattern` (`pattern_length`
// bytes) stands for.
inline bool stands_for(const char* pattern, size_t pattern_length, const char* line) {
  const size_t line_length = strlen(line);
  static const char word[] = "=0xNNNNNNNN";
  static const char error[] = "(errno=N)";
  static const char number[] = "=N";
  auto prefix_matches = [&](size_t prefix_length) {
    return line_length >= prefix_length && memcmp(line, pattern, prefix_length) == 0;
  };
  if (ends_with(pattern, pattern_length, word)) {
    return prefix_matches(pattern_length - (sizeof word - 1) + 3);
  }
  if (ends_with(pattern, pattern_length, error)) {
    return prefix_matches(pattern_length - 2) && line_length > pattern_length - 2 &&
           line[line_length - 1] == ')';
  }
  if (ends_with(pattern, pattern_length, number)) {
    return prefix_matches(pattern_length - 1);
  }
  return line_length == pattern_length && memcmp(line, pattern, pattern_length) == 0;
}

// What FAIL line `line` tells you, from the first row that stands for it,
// and the name of its error number on the target; empty when no row does.
inline void append_meaning(text& into, const verdict_table& table, const char* line) {
  const char* error_key = nullptr;
  size_t error_key_length = 0;
  const size_t line_length = strlen(line);
  if (line_length > 0 && line[line_length - 1] == ')') {
    for (size_t at = line_length; at-- > 0;) {
      if (strncmp(line + at, " (errno=", 8) == 0) {
        error_key = line + at + 2;  // "errno=N"
        error_key_length = line_length - at - 3;
        break;
      }
    }
  }
  const char* meaning = nullptr;
  size_t meaning_length = 0;
  const char* error_name = nullptr;
  size_t error_name_length = 0;
  const char* rest = table.rows.c_str();
  while (*rest != '\0') {
    const char* end = strchr(rest, '\n');
    const size_t row_length = end == nullptr ? strlen(rest) : static_cast<size_t>(end - rest);
    const char* tab = static_cast<const char*>(memchr(rest, '\t', row_length));
    if (tab != nullptr && rest[0] != '#') {
      const size_t pattern_length = static_cast<size_t>(tab - rest);
      const char* value = tab + 1;
      const size_t value_length = row_length - pattern_length - 1;
      if (meaning == nullptr && stands_for(rest, pattern_length, line)) {
        meaning = value;
        meaning_length = value_length;
      }
      if (error_key != nullptr && pattern_length == error_key_length &&
          memcmp(rest, error_key, error_key_length) == 0) {
        error_name = value;
        error_name_length = value_length;
      }
    }
    rest += row_length + (end == nullptr ? 0 : 1);
  }
  if (meaning == nullptr) {
    return;
  }
  append(into, meaning, meaning_length);
  if (error_name != nullptr) {
    append(into, " Here errno ");
    append(into, error_key + 6, error_key_length - 6);
    append(into, " is ");
    append(into, error_name, error_name_length);
    append(into, ".");
  }
}
