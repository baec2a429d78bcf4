// The etcd transport of a build without libcurl (the Windows build): a shared pool
// cannot be reached from it, and every request says so.
#include "cluster/etcd_transport.h"

namespace vorn::cluster {
namespace {

[[noreturn]] void notInThisBuild() {
  throw StoreUnreachable("a shared pool in etcd is not available in the Windows build");
}

}  // namespace

EtcdTransport::EtcdTransport(EtcdConnection connection, std::chrono::milliseconds timeout)
    : connection_(std::move(connection)), timeout_(timeout) {}

EtcdTransport::~EtcdTransport() = default;

EtcdReply EtcdTransport::post(const std::string&, const std::string&) const { notInThisBuild(); }

void EtcdTransport::stream(const std::string&, const std::string&,
                           const std::function<bool(const char*, std::size_t, std::string&)>&,
                           const std::atomic<bool>&) const {
  notInThisBuild();
}

void EtcdTransport::skipMember() const {}

}  // namespace vorn::cluster
