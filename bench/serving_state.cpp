/*
 * Rewrites the bench server's record in store_ with the given leases and policy, then loads it
 * into a fresh Data and TokenTable and serves them, replacing what the previous start built.
 */
#include "bench/serving_state.h"

#include <chrono>
#include <sstream>

#include "bench/listening_port.h"
#include "http/server_start.h"
#include "state/policy_record.h"

namespace bench {
namespace {

constexpr char storeBase[] = "VORN Bench Server";

}  // namespace

bool ServingState::start(int port, const std::vector<vorn::TokenLease>& leases) {
  stop();
  {
    // The seed Data ends with this scope, before the record is loaded again the way a server start
    // reads it.
    Data seed(storeBase, "", store_);
    // Large enough that no grant of the benchmark ever finds the pool empty.
    seed.tokenCount = 2000000000;
    seed.port = port;
    seed.listenAddress = "127.0.0.1";
    if (!seed.saveState(leases)) return false;
    // Read at the start as the server's own stored policy is.
    if (!vorn::storePolicy(store_, seed.storeName, policyText_)) return false;
  }
  const auto started = std::chrono::steady_clock::now();
  data_ = std::make_unique<Data>(storeBase, "", store_);
  table_ = std::make_unique<vorn::TokenTable>(*data_, data_->takeLoadedLeases());
  // Covers loading the record and building the table from its leases, not the web server start.
  loadMilliseconds_ = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - started).count();
  // Cleared so that the first statisticsLine after a start covers only this table's saves.
  reported_ = vorn::CommitStatistics();
  server_ = vorn::startServer(*data_, *table_);
  return server_ != nullptr;
}

std::string ServingState::statisticsLine() {
  const vorn::CommitStatistics now = table_->statistics();
  const vorn::CommitStatistics window = now.since(reported_);
  reported_ = now;
  std::ostringstream line;
  line << "stats " << window.commits << ' ' << window.changes << ' ' << window.snapshots << ' '
       << window.failures << ' ' << window.timeQuantile(0.5) << ' ' << window.timeQuantile(0.99);
  return line.str();
}

int ServingState::port() const { return listeningPort(*server_); }

void ServingState::stop() {
  // Torn down in reverse order of construction: the server was started on the table and the data,
  // and the table was built on the data.
  server_.reset();
  table_.reset();
  data_.reset();
}

}  // namespace bench
