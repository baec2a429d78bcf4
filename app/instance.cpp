#include "app/instance.h"

#include <cctype>

#include "app/fixed_texts.h"
#include "platform/event_log.h"
#include "platform/instance_marker.h"

namespace {

// The name of the record the server keeps, formed from storeBaseName as Data forms
// it (lower-cased, blanks as "_"): the marker's reach follows that record's store.
std::string serverRecordName() {
  std::string name = storeBaseName;
  for (char& c : name) {
    c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name;
}

}  // namespace

bool isAlreadyRunning() {
  return platform::claimInstanceMarker(serviceName, serverRecordName());
}

bool registerEventSource(const std::string& messageFilePath) {
  return platform::registerEventSource(serviceName, messageFilePath);
}
