// The bench server's state and web server, started again whenever the benchmark wants
// another table: the record is written with the table's leases and a pool no grant of
// the benchmark can empty, and with the seat policy chosen (stored beside it, none by
// default), then loaded and served as a server start would. One thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/web_server.h"
#include "state/data.h"
#include "tokens/token_table.h"

namespace platform {
class RecordStore;
}

namespace bench {

class ServingState {
 public:
  explicit ServingState(platform::RecordStore& store) : store_(store) {}
  ~ServingState() { stop(); }

  // Stops what serves now, saves `leases` and serves them on 127.0.0.1 at `port` (0:
  // one the system picks). Returns false when the record could not be saved or the
  // server did not start.
  bool start(int port, const std::vector<vorn::TokenLease>& leases);
  // The policy text stored at every later start; "" is no rule.
  void usePolicy(std::string text) { policyText_ = std::move(text); }
  int port() const;
  const std::string& serverIdentifier() const { return table_->serverIdentifier(); }
  // How long the last start took to load the record, in milliseconds.
  double loadMilliseconds() const { return loadMilliseconds_; }
  // "stats COMMITS CHANGES SNAPSHOTS FAILURES P50_US P99_US": the saves since the last
  // call (or the start).
  std::string statisticsLine();

 private:
  void stop();

  platform::RecordStore& store_;
  std::unique_ptr<Data> data_;
  std::unique_ptr<vorn::TokenTable> table_;
  std::unique_ptr<vorn::web_server> server_;
  std::string policyText_;
  double loadMilliseconds_ = 0;
  vorn::CommitStatistics reported_;
};

}  // namespace bench
