#include "app/served_pool.h"

#include "cluster/store_choice.h"
#include "log/log.h"
#include "state/data.h"

namespace vorn {

ServedPool::ServedPool(Data& data) {
  std::string error;
  const std::optional<cluster::SharedStoreChoice> choice =
      cluster::sharedStoreChoiceOf(data, error);
  if (!error.empty()) throw cluster::StoreUnreachable(error);
  if (!choice) {
    table_ = std::make_unique<TokenTable>(data, data.takeLoadedLeases());
    return;
  }
  shared_ = std::make_unique<cluster::SharedPool>(choice->connection, choice->poolName);
  const cluster::PoolState loaded = shared_->load();
  table_ = std::make_unique<TokenTable>(data, data.takeLoadedLeases(), *shared_, loaded);
  sharedLog.info("Serving the shared pool %s in etcd (%zu leases).", choice->poolName.c_str(),
                 loaded.leases.size());
}

}  // namespace vorn
