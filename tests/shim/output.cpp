// The output calls, only recorded, so that a test sees who printed and
// when.
#include <cstdarg>
#include <cstdio>

#include "fault_shim.h"

using namespace shim;

namespace {

void record_output(function_id function) {
  take_fault(function);
  record(function, "%s", "");
}

int recorded_vprintf(const char* format, va_list arguments) {
  record_output(fn_printf);
  return std::vprintf(format, arguments);
}

}  // namespace

extern "C" {

int printf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = recorded_vprintf(format, arguments);
  va_end(arguments);
  return result;
}

// The fortified printf that _FORTIFY_SOURCE builds call instead of printf;
// the check it adds is libc's business, not the probe's.
int __printf_chk(int /*flag*/, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = recorded_vprintf(format, arguments);
  va_end(arguments);
  return result;
}

int puts(const char* text) {
  static constinit next_function<int (*)(const char*)> real_puts{"puts"};
  record_output(fn_puts);
  return real_puts(text);
}

int putchar(int character) {
  static constinit next_function<int (*)(int)> real_putchar{"putchar"};
  record_output(fn_putchar);
  return real_putchar(character);
}

int fputs(const char* text, FILE* stream) {
  static constinit next_function<int (*)(const char*, FILE*)> real_fputs{"fputs"};
  record_output(fn_fputs);
  return real_fputs(text, stream);
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  static constinit next_function<size_t (*)(const void*, size_t, size_t, FILE*)> real_fwrite{
      "fwrite"};
  record_output(fn_fwrite);
  return real_fwrite(data, size, count, stream);
}

}  // extern "C"
