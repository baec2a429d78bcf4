// Token tables of several servers on one pool shared in a real etcd cluster.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "cluster/shared_pool.h"
#include "platform/clock.h"
#include "state/data.h"
#include "state/profile.h"
#include "tests/support/etcd_cluster.h"
#include "tests/support/fault_store.h"
#include "tokens/grant_text.h"
#include "tokens/reply_encoding.h"
#include "tokens/token_table.h"

namespace {

std::string encoded(const std::string& text) {
  return vorn::encodeReply(text, vorn::profile().encodingOffset(), vorn::profile().encodingStep());
}

vorn::TokenLease request(const std::string& id) {
  const std::int64_t now = platform::currentTime();
  return vorn::TokenLease(4, 2, 0, id, "user", "127.0.0.1", now, now + 7200, "PC", "1.0");
}

// One server of the pool: its own state on a store in memory, its own connection to
// etcd, its own view.
struct PoolServer {
  PoolServer(const std::vector<std::string>& endpoints, const std::string& poolName)
      : data("VORN Token Server", "", store), pool(endpoints, poolName) {
    table = std::make_unique<vorn::TokenTable>(data, data.takeLoadedLeases(), pool, pool.load());
  }
  std::set<std::string> leaseIds() {
    std::set<std::string> ids;
    table->read(true, [&](const vorn::LeaseList& leases) {
      for (const vorn::TokenLease& lease : leases) ids.insert(lease.tokenId);
    });
    return ids;
  }
  FaultStore store;
  Data data;
  vorn::cluster::SharedPool pool;
  std::unique_ptr<vorn::TokenTable> table;
};

// Waits until `done` holds, a while at most: the other server's view follows through
// the watch.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class SharedPoolTables : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { etcd = new EtcdCluster(1); }
  static void TearDownTestSuite() {
    delete etcd;
    etcd = nullptr;
  }
  void SetUp() override {
    const std::string pool = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    first = std::make_unique<PoolServer>(etcd->endpoints(), pool);
    second = std::make_unique<PoolServer>(etcd->endpoints(), pool);
  }
  void setPoolSize(int tokens) {
    ASSERT_TRUE(first->table->changeSettings([tokens](Data& data) { data.tokenCount = tokens; }));
    ASSERT_TRUE(eventually([&] { return second->data.tokenCount == tokens; }));
  }
  std::string renewalOf(const vorn::TokenLease& lease, const std::string& serverId) {
    return encoded(vorn::renewalText(lease.tokenId, serverId, lease.issuedAt));
  }

  static EtcdCluster* etcd;
  std::unique_ptr<PoolServer> first;
  std::unique_ptr<PoolServer> second;
};
EtcdCluster* SharedPoolTables::etcd = nullptr;

TEST_F(SharedPoolTables, NeverLendsMoreTokensThanThePoolHasAcrossServers) {
  setPoolSize(3);
  int granted = 0;
  std::string grant;
  for (int i = 0; i < 6; ++i) {
    PoolServer& server = i % 2 == 0 ? *first : *second;
    granted += server.table->acquireToken(request("id" + std::to_string(i)), grant) ? 1 : 0;
  }
  EXPECT_EQ(granted, 3);
  const std::set<std::string> expected{"id0", "id1", "id2"};
  EXPECT_TRUE(eventually([&] { return first->leaseIds() == expected; }));
  EXPECT_TRUE(eventually([&] { return second->leaseIds() == expected; }));
}

TEST_F(SharedPoolTables, ConcurrentGrantsAtBothServersStayWithinThePool) {
  setPoolSize(10);
  std::atomic<int> granted{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 40; ++i) {
    clients.emplace_back([&, i] {
      std::string grant;
      PoolServer& server = i % 2 == 0 ? *first : *second;
      if (server.table->acquireToken(request("c" + std::to_string(i)), grant)) ++granted;
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(granted, 10);
  EXPECT_TRUE(eventually([&] { return first->leaseIds().size() == 10; }));
  EXPECT_TRUE(eventually([&] { return second->leaseIds() == first->leaseIds(); }));
}

TEST_F(SharedPoolTables, AGrantOfOneServerIsRenewedAndReturnedAtTheOther) {
  setPoolSize(2);
  const vorn::TokenLease lease = request("roamer");
  std::string grant;
  ASSERT_TRUE(first->table->acquireToken(lease, grant));
  EXPECT_EQ(first->table->serverIdentifier(), second->table->serverIdentifier());
  // Renewed at once, before the second server's watch may have brought the lease.
  const std::string renewal = renewalOf(lease, first->table->serverIdentifier());
  EXPECT_TRUE(second->table->renewLease(renewal));
  EXPECT_TRUE(second->table->returnLease(renewal));
  EXPECT_TRUE(eventually([&] { return first->leaseIds().empty(); }));
  EXPECT_FALSE(first->table->renewLease(renewal));
}

TEST_F(SharedPoolTables, RenewalsOfAMovedServersGrantsAreAcceptedOnlyWhenThePoolNamesIt) {
  setPoolSize(2);
  const vorn::TokenLease lease = request("moved");
  std::string grant;
  ASSERT_TRUE(first->table->acquireToken(lease, grant));
  const std::string movedFrom = renewalOf(lease, "ABCD1234");
  EXPECT_FALSE(second->table->renewLease(movedFrom));
  // As vornctl migrate leaves the pool's settings.
  vorn::cluster::PoolState state = first->pool.load();
  vorn::cluster::SharedSettings settings = state.settings.value();
  settings.acceptedServerIds = {"ABCD1234"};
  vorn::cluster::PoolChange change;
  change.settings = settings;
  ASSERT_TRUE(first->pool.commit(state.revision, change).committed);
  EXPECT_TRUE(eventually([&] { return second->table->renewLease(movedFrom); }));
}

TEST_F(SharedPoolTables, LeasesThatRanOutLeaveThePoolWithTheNextChange) {
  setPoolSize(2);
  std::string grant;
  ASSERT_TRUE(first->table->acquireToken(request("early1"), grant));
  ASSERT_TRUE(first->table->acquireToken(request("early2"), grant));
  EXPECT_FALSE(second->table->acquireToken(request("late"), grant));
  platform::setTestClock(platform::currentTime() + 7201);
  EXPECT_TRUE(second->table->acquireToken(request("late"), grant));
  platform::clearTestClock();
  // The pool itself holds only the new lease: the first server's view says so once
  // its watch brought the deletions, whatever its own clock says.
  vorn::cluster::PoolState state = first->pool.load();
  ASSERT_EQ(state.leases.size(), 1u);
  EXPECT_EQ(state.leases[0].tokenId, "late");
}

TEST(SharedPoolOutage, RequestsGoUnansweredWhileEtcdIsDownAndServeAgainAfter) {
  EtcdCluster etcd(1);
  PoolServer server(etcd.endpoints(), "outage");
  ASSERT_TRUE(server.table->changeSettings([](Data& data) { data.tokenCount = 5; }));
  std::string grant;
  ASSERT_TRUE(server.table->acquireToken(request("before"), grant));

  etcd.kill(0);
  EXPECT_THROW(server.table->acquireToken(request("during"), grant), vorn::cluster::StoreUnreachable);
  EXPECT_TRUE(server.pool.staleSince().has_value());
  // The view still answers readers.
  EXPECT_EQ(server.leaseIds(), std::set<std::string>{"before"});

  etcd.restart(0);
  ASSERT_TRUE(etcd.waitUntilAnswering(30));
  EXPECT_TRUE(eventually([&] { return !server.pool.staleSince().has_value(); }));
  EXPECT_TRUE(server.table->acquireToken(request("after"), grant));
  EXPECT_EQ(server.leaseIds(), (std::set<std::string>{"before", "after"}));
}

}  // namespace
