// The VORN token server. The run mode follows from the program's own path: a path
// that contains "service" runs it as a system service, any other as a console session.
#include <cstring>
#include <iostream>
#include <memory>

#include "app/console_session.h"
#include "app/exit_status.h"
#include "app/served_pool.h"
#include "app/fixed_texts.h"
#include "app/instance.h"
#include "app/service_host.h"
#include "platform/record_store.h"
#include "platform/service_host.h"
#include "state/data.h"
#include "state/profile.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << "vorn-server " VORN_VERSION << std::endl;
    return 0;
  }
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
  std::unique_ptr<vorn::ServedPool> pool;
  try {
    pool = std::make_unique<vorn::ServedPool>(data);
  } catch (const vorn::cluster::StoreFailure& e) {
    std::cout << sharedPoolUnreadableText << ": " << e.what() << std::endl;
    std::cerr << sharedPoolUnreadableText << ": " << e.what() << std::endl;
    return exitForbidden;
  }
  return runConsole(data, pool->table());
}
