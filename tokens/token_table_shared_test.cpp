// Token tables of several servers on one pool shared in a real etcd cluster.
#include <dlib/server.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <future>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "cluster/etcd_transport.h"
#include "cluster/base64.h"
#include "cluster/shared_pool.h"
#include "platform/clock.h"
#include "state/data.h"
#include "state/profile.h"
#include "tests/support/etcd_cluster.h"
#include "tests/support/fault_store.h"
#include "tokens/grant_text.h"
#include "state/lease_events.h"
#include "tokens/reply_encoding.h"
#include "tokens/token_table.h"

namespace {

std::string encoded(const std::string& text) {
  return vorn::encodeReply(text, vorn::profile().encodingOffset(), vorn::profile().encodingStep());
}

vorn::TokenLease request(const std::string& id, std::int64_t expiresIn = 7200) {
  const std::int64_t now = platform::currentTime();
  return vorn::TokenLease(4, 2, 0, id, "user", "127.0.0.1", now, now + expiresIn, "PC", "1.0");
}

// What the usage history would be told.
struct RecordedEvents : vorn::LeaseEvents {
  void granted(const vorn::TokenLease& lease, bool) override { note("granted " + lease.tokenId); }
  void ended(const vorn::TokenLease& lease, vorn::LeaseEnd how, std::int64_t) override {
    static const char* const names[] = {"returned", "released", "expired", "replaced"};
    note(std::string(names[static_cast<int>(how)]) + " " + lease.tokenId);
  }
  void refused(const vorn::TokenLease& request, const vorn::Refusal&, std::int64_t) override {
    note("refused " + request.tokenId);
  }
  void poolChanged(std::int32_t) override {}
  void note(const std::string& event) {
    std::lock_guard<std::mutex> hold(mutex);
    events.push_back(event);
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> hold(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

// One server of the pool: its own state on a store in memory, its own connection to
// etcd, its own view.
struct PoolServer {
  PoolServer(const std::vector<std::string>& endpoints, const std::string& poolName)
      : data("VORN Token Server", "", store), pool(endpoints, poolName) {
    pool.load();
    table = std::make_unique<vorn::TokenTable>(data, data.takeLoadedLeases(), pool);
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
    // The settings of Data are read as the table's readers read them: held still.
    ASSERT_TRUE(eventually([&] {
      int seen = 0;
      second->table->read(false, [&](const vorn::LeaseList&) { seen = second->data.tokenCount; });
      return seen == tokens;
    }));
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
  first->pool.changeSettings([](vorn::cluster::SharedSettings& settings) {
    settings.acceptedServerIds = {"ABCD1234"};
  });
  EXPECT_TRUE(eventually([&] { return second->table->renewLease(movedFrom); }));
}

// Many leases that ran out at once (more than etcd takes in one transaction) are ended
// one by one, each told once, and the pool serves on.
TEST_F(SharedPoolTables, ManyLeasesRunningOutAtOnceEndOneByOneAndThePoolServesOn) {
  RecordedEvents firstEvents, secondEvents;
  first->table->setEvents(&firstEvents);
  second->table->setEvents(&secondEvents);
  setPoolSize(200);
  std::string grant;
  // Leases that ran out longer ago than the pool's margin, as after a long pause.
  for (int i = 0; i < 140; ++i) {
    PoolServer& server = i % 2 == 0 ? *first : *second;
    ASSERT_TRUE(server.table->acquireToken(request("gone" + std::to_string(i), -vorn::cluster::expiryMargin - 5), grant));
  }
  ASSERT_TRUE(first->table->acquireToken(request("live"), grant));
  EXPECT_TRUE(eventually([&] {
    return first->pool.client().range(first->pool.layout().idsPrefix(),
                                      vorn::cluster::rangeEndOf(first->pool.layout().idsPrefix()), {})
               .kvs.size() == 1;
  }));
  EXPECT_TRUE(second->table->acquireToken(request("after"), grant));
  std::size_t expiries = 0;
  for (const std::string& event : firstEvents.seen()) expiries += event.rfind("expired gone", 0) == 0;
  for (const std::string& event : secondEvents.seen()) expiries += event.rfind("expired gone", 0) == 0;
  EXPECT_EQ(expiries, 140u);
  first->table->setEvents(nullptr);
  second->table->setEvents(nullptr);
}

// A lease that ran out and whose identifier asks again ends as expired, not replaced.
TEST_F(SharedPoolTables, ARegrantOfALeaseThatRanOutTellsItsExpiry) {
  RecordedEvents events;
  first->table->setEvents(&events);
  setPoolSize(2);
  std::string grant;
  ASSERT_TRUE(first->table->acquireToken(request("back", -5), grant));
  ASSERT_TRUE(first->table->acquireToken(request("back"), grant));
  EXPECT_EQ(events.seen(), (std::vector<std::string>{"granted back", "expired back", "granted back"}));
  first->table->setEvents(nullptr);
}

// A grant that waited while the client got the token elsewhere must not end that newer
// lease: the second server here has no watch, so its view stays at its load.
TEST_F(SharedPoolTables, AGrantNeverReplacesALeaseMadeAfterTheRequestArrived) {
  setPoolSize(2);
  vorn::cluster::SharedPool late(etcd->endpoints(),
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
  late.load();
  std::string grant;
  ASSERT_TRUE(first->table->acquireToken(request("client"), grant));
  EXPECT_THROW(late.grant(request("client")), vorn::cluster::StoreUnreachable);
  EXPECT_TRUE(eventually([&] { return second->leaseIds() == std::set<std::string>{"client"}; }));
}

// A server whose clock is far ahead of etcd's ends nobody's lease and answers no change.
TEST_F(SharedPoolTables, AServerWhoseClockIsAheadEndsNoLeaseAndServesNoChange) {
  setPoolSize(2);
  std::string grant;
  ASSERT_TRUE(second->table->acquireToken(request("worker", 900), grant));
  platform::setTestClock(platform::currentTime() + 2000);
  EXPECT_THROW(first->table->acquireToken(request("other"), grant), vorn::cluster::StoreUnreachable);
  EXPECT_TRUE(eventually([&] { return first->pool.statistics().clockDisagreements > 0; }));
  // Three reaper rounds at least: the lease is still in the pool.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  platform::clearTestClock();
  const vorn::cluster::RangeReply held = first->pool.client().range(
      first->pool.layout().idKey("worker"), "", {});
  EXPECT_EQ(held.kvs.size(), 1u);
  EXPECT_TRUE(eventually([&] { return first->pool.clockTrusted(); }));
  EXPECT_TRUE(first->table->acquireToken(request("other"), grant));
}

// A server cut off from the quorum refuses nothing: a full pool it cannot confirm is no
// refusal, and the client goes to a server that can see the pool.
TEST(SharedPoolOutage, AFullPoolIsNoRefusalWithoutTheQuorum) {
  EtcdCluster etcd(3);
  PoolServer server(etcd.endpoints(), "quorum");
  ASSERT_TRUE(server.table->changeSettings([](Data& data) { data.tokenCount = 1; }));
  std::string grant;
  ASSERT_TRUE(server.table->acquireToken(request("holder"), grant));
  EXPECT_FALSE(server.table->acquireToken(request("refused"), grant));
  etcd.kill(1);
  etcd.kill(2);
  // The heartbeat notices the loss without traffic.
  EXPECT_TRUE(eventually([&] { return server.pool.staleSince().has_value(); }));
  EXPECT_THROW(server.table->acquireToken(request("unconfirmed"), grant), vorn::cluster::StoreUnreachable);
}

// A member that stops answering while the watch is on it leaves no frozen view: the
// heartbeat finds the watch silent, and it is made again at another member.
TEST(SharedPoolOutage, ASilentWatchIsNoticedAndMadeAgainElsewhere) {
  EtcdCluster etcd(3);
  PoolServer watcher(etcd.endpoints(), "silent");
  PoolServer granter(std::vector<std::string>{etcd.endpoints()[1], etcd.endpoints()[2]}, "silent");
  ASSERT_TRUE(granter.table->changeSettings([](Data& data) { data.tokenCount = 5; }));
  // The watcher's watch is on the first member, the one it answered from.
  ASSERT_TRUE(etcd.signal(0, SIGSTOP));
  std::string grant;
  ASSERT_TRUE(granter.table->acquireToken(request("seen"), grant));
  EXPECT_TRUE(eventually([&] { return watcher.leaseIds() == std::set<std::string>{"seen"}; }));
  EXPECT_GE(watcher.pool.statistics().watchRestarts, 1u);
  ASSERT_TRUE(etcd.signal(0, SIGCONT));
}

// A member in front of a real one that passes every request on, and can lose the answer
// of the next transaction whose body holds a given text: etcd makes the change, and the
// server never hears so.
class LossyMember : public dlib::server_iostream {
 public:
  explicit LossyMember(const std::string& realMember)
      : real_(std::vector<std::string>{realMember}, std::chrono::seconds(5)) {
    std::future<void> assigned = assigned_.get_future();
    set_listening_ip("127.0.0.1");
    set_listening_port(0);
    start_async();
    if (assigned.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the member did not start";
    }
  }
  ~LossyMember() override { clear(); }

  std::string endpoint() { return "http://127.0.0.1:" + std::to_string(get_listening_port()); }
  void loseNextAnswerTo(const std::string& marker) {
    std::lock_guard<std::mutex> guard(mutex_);
    marker_ = marker;
  }

 private:
  void on_connect(std::istream& in, std::ostream& out, const std::string&, const std::string&,
                  unsigned short, unsigned short, dlib::uint64) override {
    std::string requestLine;
    std::getline(in, requestLine);
    const std::string path = requestLine.substr(requestLine.find(' ') + 1,
                                                requestLine.rfind(' ') - requestLine.find(' ') - 1);
    std::size_t length = 0;
    for (std::string line; std::getline(in, line) && line != "\r" && !line.empty();) {
      std::string name = line.substr(0, line.find(':'));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "content-length") length = std::stoul(line.substr(line.find(':') + 1));
    }
    std::string body(length, '\0');
    in.read(&body[0], static_cast<std::streamsize>(length));
    std::string answer;
    try {
      answer = real_.post(path, body).body;
    } catch (const std::exception&) {
      return;  // no answer: the connection closes
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!marker_.empty() && path == "/v3/kv/txn" && body.find(marker_) != std::string::npos) {
        marker_.clear();
        return;  // the change was made; its answer is lost
      }
    }
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    out << "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: " << date
        << "\r\nContent-Length: " << answer.size() << "\r\nConnection: close\r\n\r\n"
        << answer;
    out.flush();
  }
  void on_listening_port_assigned() override { assigned_.set_value(); }

  const vorn::cluster::EtcdTransport real_;
  std::promise<void> assigned_;
  std::mutex mutex_;
  std::string marker_;
};

// An answer lost after etcd made the change is resolved by reading back what was
// written: the grant and the return are answered, made once and told once.
TEST(SharedPoolOutage, AChangeWhoseAnswerWasLostIsResolvedNotGuessed) {
  EtcdCluster etcd(1);
  LossyMember lossy(etcd.endpoints()[0]);
  PoolServer server(std::vector<std::string>{lossy.endpoint()}, "lossy");
  RecordedEvents events;
  server.table->setEvents(&events);
  ASSERT_TRUE(server.table->changeSettings([](Data& data) { data.tokenCount = 5; }));
  const std::string idsFolder = vorn::cluster::base64Encode("/vorn/v2/pools/lossy/ids/").substr(0, 32);
  const vorn::TokenLease lease = request("doubt");
  std::string grant;
  lossy.loseNextAnswerTo(idsFolder);
  EXPECT_TRUE(server.table->acquireToken(lease, grant));
  const std::string renewal = encoded(vorn::renewalText("doubt", server.table->serverIdentifier(), lease.issuedAt));
  lossy.loseNextAnswerTo(vorn::cluster::base64Encode("/vorn/v2/pools/lossy/receipts/").substr(0, 32));
  EXPECT_TRUE(server.table->returnLease(renewal));
  EXPECT_EQ(events.seen(), (std::vector<std::string>{"granted doubt", "returned doubt"}));
  EXPECT_EQ(server.pool.statistics().ambiguous, 2u);
  EXPECT_TRUE(server.leaseIds().empty());
  server.table->setEvents(nullptr);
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
