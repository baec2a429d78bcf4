/*
 * Builds the token table lazily: leases passed to hold() are moved into it on the first table()
 * call, after which hold() throws. leases() copies the table's list inside a read callback.
 */
#include "tests/support/test_state.h"

#include <stdexcept>

void TestState::hold(vorn::TokenLease lease) {
  if (table_) throw std::logic_error("leases are held before the table is first used");
  held_.push_back(std::move(lease));
}

vorn::TokenTable& TestState::table() {
  if (!table_) table_ = std::make_unique<vorn::TokenTable>(data, std::move(held_));
  return *table_;
}

std::vector<vorn::TokenLease> TestState::leases() {
  std::vector<vorn::TokenLease> copy;
  table().read(false, [&](const vorn::LeaseList& held) { copy = held.toVector(); });
  return copy;
}

std::string TestState::record() const {
  return store.visible(data.storeName, platform::RecordKind::state).value_or("");
}
