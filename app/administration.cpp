#include "app/administration.h"

#include <string>

#include "admin/admin_server.h"
#include "http/web_server.h"
#include "log/log.h"
#include "state/data.h"

namespace vorn {

Administration::Administration(Data& data, TokenTable& table, web_server& server, Log& log) {
  AdminContext context{data, table, [] { return std::string(); }, data.port, data.listenAddress};
  std::string error;
  channel_ = AdminServer::start(std::move(context), error);
  if (!channel_) {
    log.warn("The administrator's channel cannot be opened (%s); vornctl cannot reach this "
             "server while it runs.", error.c_str());
  }
  (void)server;
}

Administration::~Administration() = default;

}  // namespace vorn
