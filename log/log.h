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
//
// The requests the server answers are noted through `request`: the console writes a
// line for each, the service log counts them and writes a summary now and then. The
// service log also bounds its informational lines per interval (warnings and errors
// are always written), and in service mode the process's console log is diverted to it,
// so that nothing the server says is lost on a standard output nobody reads, or
// escapes those bounds (ServiceLog below).
//
// Threads: every member may be called from any thread; a ServiceLog takes a lock of its
// own around its bounds and its writing. `threshold` is set before other threads use the
// log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <string>

#include <dlib/logger.h>

#include "log/line_budget.h"
#include "log/request_tally.h"
#include "platform/mutex.h"
#include "platform/printf_format.h"
#include "platform/thread_annotations.h"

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

  // Notes a request the server answers; `detail` is the request's own text, shown for
  // an unsupported one. A log writes it as a line of its own (INFO; an unsupported
  // request at WARN, with its detail) unless it counts requests, as the service log does.
  void request(RequestNotice kind, const std::string& detail = std::string());

  // From now on the messages and notices of this log go to `destination`, under its
  // threshold and bounds (nullptr: to this log again). `destination` must outlive the
  // diversion.
  void divertTo(Log* destination) { diverted_.store(destination, std::memory_order_release); }

  // The size of the formatting buffer, terminator included.
  static constexpr int bufferSize = 1000;

 protected:
  // Logs are not deleted through this base.
  ~Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Where a log puts a message. `text` is visible text already: no control
  // characters but the line breaks between its lines.
  virtual void writeVisible(const std::string& text, dlib::log_level level) = 0;
  // What a log does with a request's notice: by default, writes its line.
  virtual void noteRequest(RequestNotice kind, const std::string& detail);

 private:
  void formatAndWrite(int priority, const char* name, const char* format,
                      std::va_list arguments);
  // The log that writes this log's messages: the one it is diverted to, or itself.
  Log& writer() {
    Log* diverted = diverted_.load(std::memory_order_acquire);
    return diverted != nullptr ? *diverted : *this;
  }

  std::atomic<Log*> diverted_{nullptr};
};

// Writes to the system event log under the service's name: INFO as information, WARN
// as warning, ERROR as error; any other priority writes nothing.
//
// A service runs unattended for months, and the system log it writes to drops lines
// past a rate (journald: 10,000 in 30 s per service by default), errors as readily as
// the rest. So the service log keeps its own volume low: it counts the requests instead
// of writing a line for each, and writes their summary every `summaryInterval` (only
// when there were any); it writes at most `informationLinesPerInterval` informational
// lines in each `boundInterval` and counts the rest, which a warning then reports.
// Warnings and errors are always written.
class ServiceLog final : public Log {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t informationLinesPerInterval = 60;
  static constexpr std::chrono::seconds boundInterval{60};
  static constexpr std::chrono::seconds summaryInterval{300};

  explicit ServiceLog(int thresholdPriority = 100, Clock::time_point start = Clock::now());

  // Writes what is due at `now`: the warning that informational lines were held back in
  // an interval that has ended, and the summary of the requests when `summaryInterval`
  // has passed since the last one. The service calls it every few seconds.
  void writeDue(Clock::time_point now);
  // Writes the summary of the requests counted since the last one now, due or not: at
  // the service's stop, so that no count is lost.
  void writeSummary(Clock::time_point now);

 protected:
  void writeVisible(const std::string& text, dlib::log_level level) override;
  void noteRequest(RequestNotice kind, const std::string& detail) override;

 private:
  void writeHeldBack(Clock::time_point now) REQUIRES(mutex_);
  void writeSummaryLocked(Clock::time_point now) REQUIRES(mutex_);

  RequestTally tally_;
  // State below is protected by mutex_, which also keeps the lines in their order.
  platform::Mutex mutex_;
  LineBudget budget_ GUARDED_BY(mutex_);
  Clock::time_point summarySince_ GUARDED_BY(mutex_);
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
