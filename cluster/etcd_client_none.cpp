// The etcd client of a build without libcurl (the Windows build): a shared pool cannot
// be reached from it, and every request says so.
#include "cluster/etcd_client.h"

namespace vorn::cluster {
namespace {

[[noreturn]] void notInThisBuild() {
  throw StoreUnreachable("a shared pool in etcd is not available in the Windows build");
}

}  // namespace

EtcdClient::EtcdClient(std::vector<std::string> endpoints, std::chrono::milliseconds timeout)
    : endpoints_(std::move(endpoints)), timeout_(timeout) {}

std::vector<KeyValue> EtcdClient::range(const std::string&, std::int64_t&) const { notInThisBuild(); }

EtcdClient::GuardedResult EtcdClient::guardedChange(
    const std::string&, std::int64_t, const std::vector<std::pair<std::string, std::string>>&,
    const std::vector<std::string>&, const std::string&) const {
  notInThisBuild();
}

void EtcdClient::watch(const std::string&, std::int64_t,
                       const std::function<void(const std::vector<WatchEvent>&)>&,
                       const std::atomic<bool>&) const {
  notInThisBuild();
}

std::string EtcdClient::post(const std::string&, const std::string&) const { notInThisBuild(); }

}  // namespace vorn::cluster
