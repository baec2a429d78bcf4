// For the client's tests: a real token server on 127.0.0.1 at a port the system picks,
// running in the test process on a fresh state directory, with the server's clock fixed
// at `now`. The test reads and changes the server's state directly, under its lock.
// Test code only; one fixture per test, used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "state/data.h"
#include "tests/support/temp_state.h"
#include "tests/support/test_web_server.h"
#include "tokens/token_lease.h"
#include "tools/client/vorn_client.h"

namespace vorn::client::testing {

class ServerFixture : public ::testing::Test {
 protected:
  static constexpr std::int64_t now = 1700000000;

  void SetUp() override;
  void TearDown() override;

  // The address of the running server, with short timeouts.
  Server server() const;
  // A copy of the token table, taken under its lock.
  std::vector<TokenLease> leases();
  // The one lease of `tokenId`; fails the test when there is not exactly one.
  TokenLease leaseOf(const std::string& tokenId);
  // Runs `change` on the state under its lock.
  template <typename Change>
  void changeState(Change change) {
    std::lock_guard<std::recursive_mutex> guard(data->lock);
    change(*data);
  }
  // Stops the server: its port then refuses connections (unless the system hands it out
  // again, which it does not do at once).
  void stopServer();

  TempStateDirectory stateDirectory;
  std::unique_ptr<Data> data;
  std::unique_ptr<TestWebServer> web;
  int port = 0;
};

}  // namespace vorn::client::testing
