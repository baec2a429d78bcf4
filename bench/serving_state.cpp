#include "bench/serving_state.h"

#include "bench/listening_port.h"
#include "http/server_start.h"

namespace bench {

bool ServingState::start(int port, const std::vector<TokenLease>& leases) {
  stop();
  {
    Data seed("VORN Bench Server", "", store_);
    // Large enough that no grant of the benchmark ever finds the pool empty.
    seed.tokenCount = 2000000000;
    seed.port = port;
    seed.listenAddress = "127.0.0.1";
    if (!seed.saveState(leases)) return false;
  }
  data_ = std::make_unique<Data>("VORN Bench Server", "", store_);
  table_ = std::make_unique<vorn::TokenTable>(*data_, data_->takeLoadedLeases());
  server_ = vorn::startServer(*data_, *table_);
  return server_ != nullptr;
}

int ServingState::port() const { return listeningPort(*server_); }

void ServingState::stop() {
  server_.reset();
  table_.reset();
  data_.reset();
}

}  // namespace bench
