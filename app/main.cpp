// The VORN token server. The run mode follows from the program's own path: a path
// that contains "service" runs it as a system service, any other as a console session.
#include <cstring>

#include "app/console_session.h"
#include "app/fixed_texts.h"
#include "app/instance.h"
#include "app/service_host.h"
#include "platform/service_host.h"
#include "state/data.h"
#include "state/profile.h"

int main(int, char** argv) {
  if (std::strstr(argv[0], "service") != nullptr) {
    registerEventSource(argv[0]);
    unsigned long errorCode = 0;
    if (platform::runServiceDispatcher(ServiceMain, errorCode)) return 0;
    return static_cast<int>(errorCode);
  }
  initProfile();
  Data data(storeBaseName, "");
  runConsole(data);
  return 0;
}
