// The logs of the server: printf-style messages at three levels (INFO, WARN, ERROR,
// with dlib's priorities 100, 200 and 300), written to the console when the server
// runs in a console window, or to the system event log when it runs as a service.
// A message below a log's threshold is not even formatted. A formatted message is cut
// to 999 bytes.
//
// Messages carry client text (request paths, identifiers), which must not reach the
// operator's terminal or the system log as control characters. So every message is
// made visible text (log/visible_text.h) before any log writes it: controls and bytes
// that are not UTF-8 are shown as `\xHH`. The line breaks that the format itself holds
// are the server's own and start new lines; every other control character, a line
// break in an argument included, is shown escaped. A message spread over lines
// therefore puts its breaks in the format ("%s\n%s"), never in the texts it passes.
// The escape comes after the cut, so a line written may be longer than 999 bytes.
//
// Client text must never be the format: pass it as an argument of "%s". The format
// attribute lets the compiler check every call.
#pragma once

#include <cstdarg>
#include <string>

#include <dlib/logger.h>

#include "platform/printf_format.h"

namespace vorn {

class Log {
 public:
  constexpr explicit Log(int thresholdPriority = 100) : threshold(thresholdPriority) {}

  // Messages of a lower priority than this are dropped unformatted.
  int threshold;

  void info(const char* format, ...) VORN_PRINTF_FORMAT(2, 3);
  void warn(const char* format, ...) VORN_PRINTF_FORMAT(2, 3);
  void error(const char* format, ...) VORN_PRINTF_FORMAT(2, 3);

  // Writes `message` as one line at `level`, whatever the threshold: every control
  // character in it, line breaks included, is shown escaped.
  void write(const char* message, dlib::log_level level);

  // The size of the formatting buffer, terminator included.
  static constexpr int bufferSize = 1000;

 protected:
  // Logs are not deleted through this base.
  ~Log() = default;
  Log(const Log&) = default;
  Log& operator=(const Log&) = default;

  // Where a log puts a message. `text` is visible text already: no control
  // characters but the line breaks between its lines.
  virtual void writeVisible(const std::string& text, dlib::log_level level) = 0;

 private:
  void formatAndWrite(int priority, const char* name, const char* format,
                      std::va_list arguments);
};

// Writes to the system event log under the service's name: INFO as information, WARN
// as warning, ERROR as error; any other priority writes nothing.
class ServiceLog final : public Log {
 public:
  constexpr explicit ServiceLog(int thresholdPriority = 100) : Log(thresholdPriority) {}

 protected:
  void writeVisible(const std::string& text, dlib::log_level level) override;
};

}  // namespace vorn

// Writes to standard output, one line per message, without time stamp or prefix, in
// the normal colour; an ERROR is preceded by an empty line and written in red.
class ConsoleLog final : public vorn::Log {
 public:
  constexpr explicit ConsoleLog(int thresholdPriority = 100) : vorn::Log(thresholdPriority) {}

 protected:
  void writeVisible(const std::string& text, dlib::log_level level) override;
};

// The process's console log, threshold INFO; ready before main runs (constant
// initialisation), so it may be used from anywhere at any time.
extern ConsoleLog sharedLog;
