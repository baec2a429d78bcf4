// The formatting part of every log, the escape that every message goes through, and
// the diversion of one log to another.
#include "log/log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "log/visible_text.h"

namespace vorn {
namespace {

// Formats into a fixed buffer, cut to its size.
void formatInto(char (&buffer)[Log::bufferSize], const char* format, std::va_list arguments) {
  buffer[0] = '\0';
  std::vsnprintf(buffer, sizeof buffer, format, arguments);
  buffer[sizeof buffer - 1] = '\0';
}

// The visible form of `message`, formatted from `format`, keeping as line breaks only
// those the format wrote. The arguments may carry line breaks that came from outside
// (a decoded query value, an identifier in an administrator's request), which must not
// start a line of their own, as a forged log line would: formatting once more, from the
// format with its line breaks replaced, tells the two apart, since the arguments give
// the same bytes both times. `again` holds the arguments afresh.
std::string visibleLines(const char* message, const char* format, std::va_list again) {
  std::string visible;
  if (std::strchr(format, '\n') == nullptr || std::strchr(message, '\n') == nullptr) {
    appendVisibleText(visible, message);
    return visible;
  }
  std::string unbroken(format);
  std::replace(unbroken.begin(), unbroken.end(), '\n', '\r');
  char withoutBreaks[Log::bufferSize] = {};
  formatInto(withoutBreaks, unbroken.c_str(), again);

  const std::string_view text(message);
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' || withoutBreaks[i] == '\n') continue;
    appendVisibleText(visible, text.substr(lineStart, i - lineStart));
    visible += '\n';
    lineStart = i + 1;
  }
  appendVisibleText(visible, text.substr(lineStart));
  return visible;
}

}  // namespace

// The levels are built here rather than copied from dlib's constants, which are
// initialised dynamically in each translation unit and so might not be ready if a log
// is used during static initialisation.
void Log::formatAndWrite(int priority, const char* name, const char* format,
                         std::va_list arguments) {
  std::va_list again;
  va_copy(again, arguments);
  char message[bufferSize];
  formatInto(message, format, arguments);
  const std::string visible = visibleLines(message, format, again);
  va_end(again);
  writer().writeVisible(visible, dlib::log_level(priority, name));
}

void Log::write(const char* message, dlib::log_level level) {
  writer().writeVisible(visibleText(message), level);
}

void Log::request(RequestNotice kind, const std::string& detail) {
  writer().noteRequest(kind, detail);
}

void Log::noteRequest(RequestNotice kind, const std::string& detail) {
  if (kind == RequestNotice::unsupported) {
    warn("%s: %s", requestNoticeLine(kind), detail.c_str());
  } else {
    info("%s", requestNoticeLine(kind));
  }
}

void Log::info(const char* format, ...) {
  if (threshold > 100) return;
  std::va_list arguments;
  va_start(arguments, format);
  formatAndWrite(100, "INFO ", format, arguments);
  va_end(arguments);
}

void Log::warn(const char* format, ...) {
  if (threshold > 200) return;
  std::va_list arguments;
  va_start(arguments, format);
  formatAndWrite(200, "WARN ", format, arguments);
  va_end(arguments);
}

void Log::error(const char* format, ...) {
  if (threshold > 300) return;
  std::va_list arguments;
  va_start(arguments, format);
  formatAndWrite(300, "ERROR", format, arguments);
  va_end(arguments);
}

}  // namespace vorn
