/*
 * Starts the web server on the settings' port and address; startServer turns a dlib socket_error
 * from launchServer into three error lines in the shared log and a null result.
 */
#include "http/server_start.h"

#include <dlib/error.h>

#include "log/log.h"
#include "platform/network.h"
#include "state/data.h"

namespace vorn {

std::unique_ptr<web_server> launchServer(Data& data, TokenTable& table) {
  // As many connections as dlib's server admits at once.
  platform::prepareForServing(1000);
  auto server = std::make_unique<web_server>(data, table);
  server->set_listening_port(data.port);
  // With the all-interfaces text no address is set, and the server then reports an empty listening
  // address.
  if (data.listenAddress != anyAddressText) server->set_listening_ip(data.listenAddress);
  server->start_async();
  return server;
}

std::unique_ptr<web_server> startServer(Data& data, TokenTable& table) {
  try {
    return launchServer(data, table);
  } catch (const dlib::socket_error& e) {
    sharedLog.error("%s", startFailedText);
    sharedLog.error("%s", e.what());
    sharedLog.error("%s", startFailedTailText);
    return nullptr;
  }
}

}  // namespace vorn
