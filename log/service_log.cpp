// The service log: entries in the system event log.
#include "log/service_name.h"
#include "log/log.h"
#include "platform/event_log.h"

namespace vorn {

void ServiceLog::writeVisible(const std::string& text, dlib::log_level level) {
  platform::EventType type;
  switch (level.priority) {
    case 100: type = platform::EventType::information; break;
    case 200: type = platform::EventType::warning; break;
    case 300: type = platform::EventType::error; break;
    default: return;
  }
  platform::reportEvent(serviceName, type, text);
}

}  // namespace vorn
