// The lease holder against a real token server in this process, and against servers
// that do not answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/clock.h"
#include "tests/support/scripted_server.h"
#include "tests/support/server_fixture.h"
#include "tools/client/vorn_client.h"
#include "tokens/grant_text.h"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;
using testing::ServerFixture;

// Collects the holder's renewal results and lets the test wait for a number of them.
class RenewalLog {
 public:
  std::function<void(const Result&)> listener() {
    return [this](const Result& result) {
      std::lock_guard<std::mutex> guard(mutex_);
      results_.push_back(result);
      changed_.notify_all();
    };
  }
  // Waits until `count` results have come, at most 20 s; returns them.
  std::vector<Result> waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return results_.size() >= count; });
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Result> results_;
};

class LeaseHolderTest : public ServerFixture {
 protected:
  GrantRequest request() {
    GrantRequest asked;
    asked.tokenId = "HOLDER";
    asked.login = "ann";
    return asked;
  }
};

TEST_F(LeaseHolderTest, RenewsAtOnceAndThenAtItsCadence) {
  RenewalLog log;
  LeaseHolder::Settings settings;
  settings.renewEvery = 20ms;
  settings.onRenewal = log.listener();
  AcquireResult acquired;
  std::unique_ptr<LeaseHolder> holder =
      LeaseHolder::acquire(server(), request(), settings, acquired);
  ASSERT_TRUE(holder) << describe(acquired.outcome) << ": " << acquired.detail;
  EXPECT_EQ(holder->grant().tokenId, "HOLDER");

  // The first renewal replaces the two-hour expiry of the grant.
  ASSERT_GE(log.waitFor(1).size(), 1u);
  EXPECT_EQ(leaseOf("HOLDER").expiresAt, now + 900);

  // A renewal that started after the clock moved extends from the new time.
  const std::size_t before = log.waitFor(1).size();
  platform::setTestClock(now + 100);
  const std::vector<Result> results = log.waitFor(before + 2);
  ASSERT_GE(results.size(), before + 2);
  for (const Result& result : results) EXPECT_EQ(result.outcome, Outcome::ok) << result.detail;
  EXPECT_EQ(leaseOf("HOLDER").expiresAt, now + 100 + 900);

  holder.reset();
  EXPECT_TRUE(leases().empty()) << "the holder returned the token when it went";
}

// Three servers listed: one that fails (it closes without a reply) and two of one pool,
// two fronts on one token table. The holder renews at the server that lent the token,
// not at the first listed, and at the next one once that one stops; it returns the
// token there too.
TEST_F(LeaseHolderTest, RenewsAtTheServerThatAnsweredAndMovesOnWhenItStops) {
  testing::ScriptedServer failing;
  failing.answerWith("");
  TestWebServer secondOfPool(state->data, state->table());
  const int secondPort = secondOfPool.startOnLoopback();
  ASSERT_NE(secondPort, 0);
  Server servers = server();
  servers.url = failing.server().url + "," + server().url + ",http://127.0.0.1:" +
                std::to_string(secondPort);

  RenewalLog log;
  LeaseHolder::Settings settings;
  settings.renewEvery = 20ms;
  settings.onRenewal = log.listener();
  AcquireResult acquired;
  std::unique_ptr<LeaseHolder> holder =
      LeaseHolder::acquire(servers, request(), settings, acquired);
  ASSERT_TRUE(holder) << describe(acquired.outcome) << ": " << acquired.detail;
  ASSERT_GE(log.waitFor(2).size(), 2u);
  EXPECT_EQ(leaseOf("HOLDER").expiresAt, now + 900);

  // The server that lent the token stops; renewals that started after the clock moved
  // reach the lease through the other server of the pool.
  stopServer();
  const std::size_t before = log.waitFor(1).size();
  platform::setTestClock(now + 100);
  const std::vector<Result> results = log.waitFor(before + 2);
  ASSERT_GE(results.size(), before + 2);
  for (const Result& result : results) EXPECT_EQ(result.outcome, Outcome::ok) << result.detail;
  EXPECT_EQ(leaseOf("HOLDER").expiresAt, now + 100 + 900);
  EXPECT_EQ(failing.lastRequestLine().rfind("GRANT ", 0), 0u)
      << "a renewal went to the failing server: " << failing.lastRequestLine();

  holder.reset();
  EXPECT_TRUE(leases().empty()) << "the holder returned the token when it went";
  EXPECT_EQ(failing.lastRequestLine().rfind("GRANT ", 0), 0u)
      << "the return went to the failing server: " << failing.lastRequestLine();
}

// The results of the holder's return, for tests that destroy a holder.
class ReturnLog {
 public:
  std::function<void(const ReturnResult&)> listener() {
    return [this](const ReturnResult& result) {
      std::lock_guard<std::mutex> guard(mutex_);
      results_.push_back(result);
    };
  }
  std::vector<ReturnResult> results() {
    std::lock_guard<std::mutex> guard(mutex_);
    return results_;
  }

 private:
  std::mutex mutex_;
  std::vector<ReturnResult> results_;
};

TEST_F(LeaseHolderTest, DestructionReturnsTheTokenForTheNextClient) {
  restartServer([](TestState& state) { state.data.tokenCount = 1; });
  RenewalLog renewals;
  ReturnLog returns;
  LeaseHolder::Settings settings;
  settings.onRenewal = renewals.listener();
  settings.onReturn = returns.listener();
  AcquireResult acquired;
  std::unique_ptr<LeaseHolder> holder =
      LeaseHolder::acquire(server(), request(), settings, acquired);
  ASSERT_TRUE(holder) << describe(acquired.outcome) << ": " << acquired.detail;
  ASSERT_GE(renewals.waitFor(1).size(), 1u);
  GrantRequest other;
  other.tokenId = "OTHER";
  ASSERT_EQ(acquire(server(), other).outcome, Outcome::noTokenFree);
  EXPECT_TRUE(returns.results().empty()) << "nothing is returned while the holder lives";

  holder.reset();
  const std::vector<ReturnResult> results = returns.results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].outcome, Outcome::ok) << results[0].detail;
  EXPECT_FALSE(results[0].leftToExpire);
  EXPECT_EQ(acquire(server(), other).outcome, Outcome::ok);
}

TEST(LeaseHolderReturnTest, AnOlderServerLeavesTheTokenToExpire) {
  testing::ScriptedServer older;
  older.answerWith("");  // closes without a byte, as it does for every unknown method word
  ReturnLog returns;
  LeaseHolder::Settings settings;
  settings.onReturn = returns.listener();
  Grant grant;
  grant.tokenId = "T1";
  grant.serverVersion = "VORN_v1.0.0";
  grant.serverId = "3F9A61C2";
  grant.issuedAt = "1797109200";
  std::make_unique<LeaseHolder>(older.server(), grant, settings).reset();

  const std::vector<ReturnResult> results = returns.results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].outcome, Outcome::ok) << results[0].detail;
  EXPECT_TRUE(results[0].leftToExpire);
  EXPECT_EQ(older.lastRequestLine().rfind("RETURN /vorn/token?2&", 0), 0u)
      << older.lastRequestLine();
}

TEST_F(LeaseHolderTest, ReportsRenewalsThatCouldNotBeSent) {
  const AcquireResult acquired = acquire(server(), request());
  ASSERT_EQ(acquired.outcome, Outcome::ok) << acquired.detail;
  RenewalLog log;
  LeaseHolder::Settings settings;
  settings.renewEvery = 20ms;
  settings.onRenewal = log.listener();
  LeaseHolder holder(testing::stoppedServer(), acquired.grant, settings);

  const std::vector<Result> results = log.waitFor(2);
  ASSERT_GE(results.size(), 2u);
  EXPECT_EQ(results[0].outcome, Outcome::unreachable);
  const LeaseHolder::Stats stats = holder.stats();
  EXPECT_GE(stats.failures, 2u);
  EXPECT_EQ(stats.failuresInARow, stats.failures);
  EXPECT_EQ(stats.lastFailure, Outcome::unreachable);
  EXPECT_FALSE(stats.lastFailureDetail.empty());
}

// A period of zero or below would renew without a pause, as fast as the server answers.
// It is taken as the default instead: after the first renewal, the holder waits.
TEST_F(LeaseHolderTest, APeriodOfZeroOrBelowIsTakenAsTheDefault) {
  const struct {
    const char* name;
    std::chrono::milliseconds asked;
    std::chrono::milliseconds used;
  } cases[] = {
      {"zero", 0ms, LeaseHolder::defaultRenewEvery},
      {"below zero", -1ms, LeaseHolder::defaultRenewEvery},
      {"far below zero", -std::chrono::milliseconds(std::chrono::hours(24)),
       LeaseHolder::defaultRenewEvery},
      {"a minute", 1min, 1min},
  };
  for (const auto& c : cases) {
    restartServer();
    RenewalLog log;
    LeaseHolder::Settings settings;
    settings.renewEvery = c.asked;
    settings.onRenewal = log.listener();
    AcquireResult acquired;
    std::unique_ptr<LeaseHolder> holder =
        LeaseHolder::acquire(server(), request(), settings, acquired);
    ASSERT_TRUE(holder) << c.name << ": " << acquired.detail;
    EXPECT_EQ(holder->renewEvery().count(), c.used.count()) << c.name;
    ASSERT_GE(log.waitFor(1).size(), 1u) << c.name;
    holder.reset();
    // A holder that renewed without a pause would mostly have sent another by now.
    EXPECT_EQ(state->table().counters().renewalsMatched, 1u) << c.name;
  }
}

// The listeners are the application's code. One that throws must end neither the
// renewals (the exception is counted in the holder's stats) nor the program, as an
// exception leaving the holder's thread or its destructor would.
TEST_F(LeaseHolderTest, ExceptionsOfTheListenersAreContained) {
  const struct {
    const char* name;
    void (*fail)();
    const char* said;
  } cases[] = {
      {"standard exception", [] { throw std::runtime_error("listener broke"); },
       "listener broke"},
      {"anything else", [] { throw 7; }, "an exception that is no std::exception"},
  };
  for (const auto& c : cases) {
    restartServer();
    RenewalLog log;
    const std::function<void(const Result&)> record = log.listener();
    std::atomic<int> returnListenerCalls{0};
    LeaseHolder::Settings settings;
    settings.renewEvery = 20ms;
    settings.onRenewal = [&](const Result& result) {
      record(result);
      c.fail();
    };
    settings.onReturn = [&](const ReturnResult&) {
      ++returnListenerCalls;
      c.fail();
    };
    AcquireResult acquired;
    std::unique_ptr<LeaseHolder> holder =
        LeaseHolder::acquire(server(), request(), settings, acquired);
    ASSERT_TRUE(holder) << c.name << ": " << acquired.detail;

    // The second renewal came after the first listener call threw.
    ASSERT_GE(log.waitFor(2).size(), 2u) << c.name;
    const LeaseHolder::Stats stats = holder->stats();
    EXPECT_GE(stats.listenerFailures, 1u) << c.name;
    EXPECT_EQ(stats.lastListenerFailure, c.said) << c.name;
    EXPECT_EQ(stats.failures, 0u) << c.name << ": the renewals themselves were acknowledged";

    holder.reset();
    EXPECT_EQ(returnListenerCalls.load(), 1) << c.name;
    EXPECT_TRUE(leases().empty()) << c.name << ": the token was returned";
  }
}

// Destroying a holder must not wait for its next renewal, nor for a server that does
// not answer: neither for the renewal under way nor for the return that follows, which
// gets the connect timeout at most. Bounded here far above what either would take to
// go wrong.
TEST(LeaseHolderStopTest, StopsWithoutWaitingForTheNextRenewalOrAnAnswer) {
  testing::ScriptedServer scripted;
  scripted.keepSilent();
  const struct {
    const char* name;
    Server server;
  } cases[] = {
      {"long cadence", testing::stoppedServer()},
      {"renewal under way to a silent server", scripted.server()},
  };
  Grant grant;
  grant.tokenId = "T1";
  grant.serverVersion = "VORN_v1.0.0";
  grant.serverId = "3F9A61C2";
  grant.issuedAt = "1797109200";
  for (const auto& c : cases) {
    Server server = c.server;
    // A holder that waited for either would take a minute to stop.
    server.totalTimeout = 60s;
    LeaseHolder::Settings settings;
    settings.renewEvery = 60s;
    ReturnLog returns;
    settings.onReturn = returns.listener();
    auto holder = std::make_unique<LeaseHolder>(server, grant, settings);
    std::future<void> stopped = std::async(std::launch::async, [&holder] { holder.reset(); });
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready) << c.name;
    stopped.wait();
    const std::vector<ReturnResult> results = returns.results();
    ASSERT_EQ(results.size(), 1u) << c.name;
    EXPECT_EQ(results[0].outcome, Outcome::unreachable) << c.name << ": " << results[0].detail;
  }
}

}  // namespace
}  // namespace vorn::client
