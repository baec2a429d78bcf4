/*
 * Prepares each test by fixing the server clock at now and starting a TestWebServer on loopback
 * over a fresh TestState of 2 tokens. restartServer stops the old server before it replaces the
 * state, and TearDown stops the server before it clears the test clock.
 */
#include "tests/support/server_fixture.h"

#include <chrono>

#include "platform/clock.h"
#include "platform/network.h"

namespace vorn::client::testing {
namespace {

using namespace std::chrono_literals;

Server serverAt(int port) {
  Server server;
  server.url = "http://127.0.0.1:" + std::to_string(port);
  server.connectTimeout = 5s;
  server.totalTimeout = 10s;
  return server;
}

}  // namespace

void ServerFixture::SetUp() {
  platform::prepareForServing(1000);  // as the server start does
  platform::setTestClock(now);
  restartServer();
}

void ServerFixture::restartServer(const std::function<void(TestState&)>& prepare) {
  // The old server goes first: it was given the old state's data and table, which the next line
  // destroys.
  web.reset();
  state = std::make_unique<TestState>("Client Test", "test");
  state->data.tokenCount = 2;
  if (prepare) prepare(*state);
  web = std::make_unique<TestWebServer>(state->data, state->table());
  port = web->startOnLoopback();
  // In a void helper, ASSERT only returns from this function, so the calling SetUp or test goes on
  // after a port of 0.
  ASSERT_NE(port, 0);
}

void ServerFixture::TearDown() {
  web.reset();
  platform::clearTestClock();
}

Server ServerFixture::server() const { return serverAt(port); }

std::vector<vorn::TokenLease> ServerFixture::leases() { return state->leases(); }

vorn::TokenLease ServerFixture::leaseOf(const std::string& tokenId) {
  std::vector<vorn::TokenLease> found;
  for (const vorn::TokenLease& lease : leases()) {
    if (lease.tokenId == tokenId) found.push_back(lease);
  }
  EXPECT_EQ(found.size(), 1u) << "leases of \"" << tokenId << '"';
  // With no lease the test has already failed and gets a default lease; with several, the first
  // one is returned.
  return found.empty() ? vorn::TokenLease() : found[0];
}

void ServerFixture::stopServer() { web.reset(); }

}  // namespace vorn::client::testing
