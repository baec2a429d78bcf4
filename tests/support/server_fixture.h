// For the client's tests: a real token server on 127.0.0.1 at a port the system picks,
// running in the test process on a state in memory, with the server's clock fixed at
// `now`. The test reads the server's table directly, and starts the server again on a
// state of its own making where it needs other settings or leases.
// Test code only; one fixture per test, used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <functional>

#include "state/token_lease.h"
#include "tests/support/test_state.h"
#include "tests/support/test_web_server.h"
#include "tools/client/vorn_client.h"

namespace vorn::client::testing {

class ServerFixture : public ::testing::Test {
 protected:
  static constexpr std::int64_t now = 1700000000;

  void SetUp() override;
  void TearDown() override;

  // The address of the running server, with short timeouts.
  Server server() const;
  // A copy of the token table.
  std::vector<vorn::TokenLease> leases();
  // The one lease of `tokenId`; fails the test when there is not exactly one.
  vorn::TokenLease leaseOf(const std::string& tokenId);
  // Stops the server and starts it again, at a new port, on a new state of 2 tokens
  // and no leases that `prepare` may change first (its settings, the leases it holds).
  void restartServer(const std::function<void(TestState&)>& prepare = {});
  // Stops the server: its port then refuses connections (unless the system hands it out
  // again, which it does not do at once).
  void stopServer();

  std::unique_ptr<TestState> state;
  std::unique_ptr<TestWebServer> web;
  int port = 0;
};

}  // namespace vorn::client::testing
