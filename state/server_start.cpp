// Data::startServer, on its own because it needs dlib's compiled part, which a build of
// the state alone (the Windows test build) does without.
#include <dlib/error.h>

#include "app/fixed_texts.h"
#include "http/web_server.h"
#include "output/log.h"
#include "platform/network.h"
#include "state/data.h"

std::unique_ptr<vorn::web_server> Data::launchServer() {
  // As many connections as dlib's server admits at once.
  platform::prepareForServing(1000);
  auto server = std::make_unique<vorn::web_server>(this);
  server->set_listening_port(port);
  if (listenAddress != anyAddressText) server->set_listening_ip(listenAddress);
  server->start_async();
  return server;
}

std::unique_ptr<vorn::web_server> Data::startServer() {
  try {
    return launchServer();
  } catch (const dlib::socket_error& e) {
    sharedLog.error("%s", startFailedText);
    sharedLog.error("%s", e.what());
    sharedLog.error("%s", startFailedTailText);
    return nullptr;
  }
}
