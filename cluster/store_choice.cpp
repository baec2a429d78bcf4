#include "cluster/store_choice.h"

#include <sstream>

#include "cluster/etcd_transport.h"
#include "cluster/pool_layout.h"

namespace vorn::cluster {

std::optional<SharedStoreChoice> sharedStoreChoiceOf(const SettingsRecord& settings,
                                                     std::string& error) {
  error.clear();
  const std::string kind = settings.value(storeSetting, "local");
  if (kind == "local") return std::nullopt;
  SharedStoreChoice choice;
  choice.poolName = settings.value(storePoolSetting);
  if (kind != "etcd") {
    error = "the store setting \"" + kind + "\" is neither local nor etcd";
  } else if (!parseEndpoints(settings.value(storeEndpointsSetting), choice.endpoints, error)) {
    error = "the store's etcd members: " + error;
  } else if (!isPoolNameValid(choice.poolName)) {
    error = "the shared pool's name \"" + choice.poolName + "\" is not one a pool can have";
  }
  return choice;
}

bool parseStoreValue(const std::string& value, std::optional<SharedStoreChoice>& choice,
                     std::string& error) {
  choice.reset();
  std::istringstream in(value);
  std::string kind, endpoints, pool, more;
  in >> kind >> endpoints >> pool >> more;
  if (kind == "local" && endpoints.empty()) return true;
  if (kind != "etcd" || pool.empty() || !more.empty()) {
    error = "is neither local nor etcd http://HOST:PORT[,http://HOST:PORT...] --pool NAME";
    return false;
  }
  SharedStoreChoice shared;
  if (!parseEndpoints(endpoints, shared.endpoints, error)) return false;
  if (!isPoolNameValid(pool)) {
    error = "names a pool \"" + pool + "\": 1 to 64 letters, digits, '-', '_' and '.'";
    return false;
  }
  shared.poolName = pool;
  choice = shared;
  return true;
}

}  // namespace vorn::cluster
