// The server's state for tests: the settings and the token table on a store in memory
// (which tests may make fail). Leases held before the table is first used are the ones
// the stored state hands to it; settings may be changed at any time from the test's
// thread, as the run modes do before the server starts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "state/data.h"
#include "state/token_lease.h"
#include "tests/support/fault_store.h"
#include "tokens/token_table.h"

class TestState {
 public:
  explicit TestState(const std::string& storeBase = "VORN Token Server",
                     const std::string& label = "")
      : data(storeBase, label, store) {}

  // Puts a lease into the stored table; only before table() is first called.
  void hold(vorn::TokenLease lease);
  // The token table, built on the first call from the held leases.
  vorn::TokenTable& table();
  // A copy of the table's leases, in table order, without a purge.
  std::vector<vorn::TokenLease> leases();
  // The state record as last written, or "" when none was written.
  std::string record() const;

  FaultStore store;
  Data data;

 private:
  std::vector<vorn::TokenLease> held_;
  std::unique_ptr<vorn::TokenTable> table_;
};
