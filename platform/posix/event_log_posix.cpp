// The event log on POSIX is syslog, opened and closed for each entry. Tests (and
// operators who want a plain file) set VORN_EVENT_LOG_FILE to receive the entries there.
#include "platform/event_log.h"

#include <cstdio>
#include <cstdlib>
#include <syslog.h>

namespace platform {
namespace {

const char* levelName(EventType type) {
  switch (type) {
    case EventType::error: return "ERROR";
    case EventType::warning: return "WARN";
    case EventType::information: return "INFO";
  }
  return "INFO";
}

int syslogPriority(EventType type) {
  switch (type) {
    case EventType::error: return LOG_ERR;
    case EventType::warning: return LOG_WARNING;
    case EventType::information: return LOG_INFO;
  }
  return LOG_INFO;
}

}  // namespace

bool registerEventSource(const std::string&, const std::string&) { return true; }

bool reportEvent(const std::string& source, EventType type, const std::string& message) {
  if (const char* file = std::getenv("VORN_EVENT_LOG_FILE"); file != nullptr && *file != '\0') {
    std::FILE* out = std::fopen(file, "a");
    if (out == nullptr) return false;
    bool ok = std::fprintf(out, "%s %s\n", levelName(type), message.c_str()) >= 0;
    return std::fclose(out) == 0 && ok;
  }
  openlog(source.c_str(), LOG_PID, LOG_DAEMON);
  syslog(syslogPriority(type), "%s", message.c_str());
  closelog();
  return true;
}

}  // namespace platform
