#include "app/instance.h"

#include "log/service_name.h"
#include "platform/event_log.h"
#include "platform/instance_marker.h"

bool isAlreadyRunning() {
  // The Global namespace lets a console instance and a service in another session
  // see each other.
  return platform::claimInstanceMarker(std::string("Global\\") + serviceName);
}

bool registerEventSource(const std::string& messageFilePath) {
  return platform::registerEventSource(serviceName, messageFilePath);
}
