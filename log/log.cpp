// The formatting part of every log.
#include "log/log.h"

#include <cstdarg>
#include <cstdio>

namespace vorn {
namespace {

// Formats into a fixed buffer and hands the text to the log. The levels are built
// here rather than copied from dlib's constants, which are initialised dynamically in
// each translation unit and so might not be ready if a log is used during static
// initialisation.
void formatAndWrite(Log& log, int priority, const char* name, const char* format,
                    std::va_list arguments) {
  char buffer[Log::bufferSize];
  buffer[0] = '\0';
  std::vsnprintf(buffer, sizeof buffer, format, arguments);
  buffer[sizeof buffer - 1] = '\0';
  log.write(buffer, dlib::log_level(priority, name));
}

}  // namespace

void Log::info(const char* format, ...) {
  if (threshold > 100) return;
  std::va_list arguments;
  va_start(arguments, format);
  formatAndWrite(*this, 100, "INFO ", format, arguments);
  va_end(arguments);
}

void Log::warn(const char* format, ...) {
  if (threshold > 200) return;
  std::va_list arguments;
  va_start(arguments, format);
  formatAndWrite(*this, 200, "WARN ", format, arguments);
  va_end(arguments);
}

void Log::error(const char* format, ...) {
  if (threshold > 300) return;
  std::va_list arguments;
  va_start(arguments, format);
  formatAndWrite(*this, 300, "ERROR", format, arguments);
  va_end(arguments);
}

}  // namespace vorn
