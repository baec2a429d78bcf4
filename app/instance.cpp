/*
 * Ties the platform's instance marker and event-log registration to this server's service name;
 * the marker follows the state record's name.
 */
#include "app/instance.h"

#include "app/fixed_texts.h"
#include "log/service_name.h"
#include "platform/event_log.h"
#include "state/data.h"

platform::MarkerClaim isAlreadyRunning() {
  return platform::claimInstanceMarker(serviceName, Data::storeNameFor(storeBaseName));
}

bool registerEventSource(const std::string& messageFilePath) {
  return platform::registerEventSource(serviceName, messageFilePath);
}
