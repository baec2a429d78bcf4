// The VORN token server. The run mode follows from the program's own path: a path
// that contains "service" runs it as a system service, any other as a console session.
#include <cstring>

#include "app/console_session.h"
#include "app/fixed_texts.h"
#include "app/instance.h"
#include "app/service_host.h"
#include "platform/record_store.h"
#include "platform/service_host.h"
#include "state/data.h"
#include "state/profile.h"
#include "tokens/token_table.h"

int main(int, char** argv) {
  if (std::strstr(argv[0], "service") != nullptr) {
    registerEventSource(argv[0]);
    unsigned long errorCode = 0;
    if (platform::runServiceDispatcher(ServiceMain, errorCode)) {
      return platform::serviceExitStatus();
    }
    return static_cast<int>(errorCode);
  }
  vorn::initProfile();
  const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  Data data(storeBaseName, "", *store);
  vorn::TokenTable table(data, data.takeLoadedLeases());
  return runConsole(data, table);
}
