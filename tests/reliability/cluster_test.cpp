// One pool served by two server programs through a real etcd cluster of three members,
// all on 127.0.0.1: the servers, started as an operator starts them on state
// directories of their own and pointed at the same pool with `vornctl set store etcd`,
// must together lend no more than the pool holds, each must list the other's grants,
// and a grant made at one must be renewable at the other; a seat policy loaded at one
// holds at both. Then the faults the cluster is there for: an etcd member lost under
// load, a server lost, the quorum lost and found again, and everything restarted.
//
// Each server's view is read with `vornctl show --json` against its own state
// directory; the view follows the pool through a watch, so a check waits (bounded) for
// it. Every wait is bounded; nothing is timed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/etcd_client.h"
#include "cluster/pool_layout.h"
#include "tests/reliability/http_client.h"
#include "tests/reliability/server_process.h"
#include "tests/reliability/test_support.h"
#include "tests/support/etcd_cluster.h"
#include "tests/support/free_port.h"
#include "tests/support/spawned_program.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t dateValue = 1798675200;
constexpr std::int64_t firstLeaseSeconds = 2 * 3600;
constexpr std::int64_t renewalSeconds = 900;
constexpr char poolName[] = "proof";
// The bound of every wait for something the test can observe: generous, as the machine
// is shared, and a passing test never waits for it to run out.
constexpr auto patience = 30s;

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Polls `done` until it holds or `patience` has passed; returns its last answer.
bool eventually(const std::function<bool()>& done) {
  const auto giveUp = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A lease as the client that holds it knows it.
struct HeldLease {
  int grantedBy = 0;  // which server answered the grant
  rel::Grant grant;
  std::int64_t expiryLow = 0, expiryHigh = 0;  // the expiry lies in [low, high]
};

// What one server lists: expiry by token identifier, and the pool's size.
struct ServerView {
  long poolSize = -1;
  std::map<std::string, std::int64_t> expiries;
};

// A server program of the pool, on a state directory of its own.
struct PoolServer {
  std::unique_ptr<rel::StateDirectory> state;
  int port = 0;
  std::unique_ptr<rel::ServerProcess> process;
};

class SharedPoolServers : public ::testing::Test {
 protected:
  static constexpr int serverCount = 2;

  void SetUp() override {
    if (HasFatalFailure()) return;
    for (int i = 0; i < serverCount; ++i) {
      PoolServer& server = servers[i];
      server.state = std::make_unique<rel::StateDirectory>();
      server.port = freePort();
      ASSERT_GT(server.port, 0);
      // One token in the server's own record: the pool's size must come from etcd.
      server.state->writeRecord(rel::recordText(1, dateValue, server.port, {}));
      const ProgramRun set = vornctl(
          i, {"set", "store", "etcd", etcd.endpointsText(), "--pool", poolName});
      ASSERT_EQ(set.exitCode, 0) << set.output << set.errors;
      ASSERT_TRUE(start(i));
    }
  }

  // Starts server `index` on its state directory; true once it answers the probe.
  bool start(int index) {
    PoolServer& server = servers[index];
    // The program takes its state directory from the environment it starts with.
    ::setenv("STATE_DIRECTORY", server.state->path().c_str(), 1);
    rel::ServerProcess::Options options;
    options.keepInputOpen = false;
    server.process = std::make_unique<rel::ServerProcess>(
        std::string(VORN_RELIABILITY_OUT) + "/cluster-server" + std::to_string(index) +
            "-output.txt",
        options);
    const bool serving =
        server.process->started() && server.process->waitUntilServing(server.port, patience);
    if (!serving) ADD_FAILURE() << "server " << index << ": " << server.process->output();
    return serving;
  }

  ProgramRun vornctl(int index, std::vector<std::string> arguments) {
    SpawnedProgram::Launch launch(VORNCTL_PATH, std::move(arguments));
    launch.environment = {{"STATE_DIRECTORY", servers[index].state->path()}};
    return runToEnd(launch, patience);
  }

  // What server `index` lists now; nothing when vornctl could not tell.
  std::optional<ServerView> viewOf(int index) {
    const ProgramRun run = vornctl(index, {"show", "--json"});
    if (run.exitCode != 0) return std::nullopt;
    const nlohmann::json shown = nlohmann::json::parse(run.output, nullptr, false);
    // Only the running server's view counts, not its record.
    if (shown.is_discarded() || !shown.contains("state") || !shown.contains("server") ||
        !shown["server"].value("running", false)) {
      return std::nullopt;
    }
    const nlohmann::json& state = shown["state"];
    ServerView view;
    view.poolSize = state.value("pool", -1L);
    for (const nlohmann::json& lease : state.value("leases", nlohmann::json::array())) {
      view.expiries[lease.value("token", "")] = lease.value("expiresAt", std::int64_t{0});
    }
    return view;
  }

  // Sets the pool's size through server 0, and waits until every server serves it.
  void setPoolSize(long size) {
    const ProgramRun set = vornctl(0, {"set", "pool", std::to_string(size)});
    ASSERT_EQ(set.exitCode, 0) << set.output << set.errors;
    for (int i = 0; i < serverCount; ++i) {
      EXPECT_TRUE(eventually([&] {
        const std::optional<ServerView> view = viewOf(i);
        return view && view->poolSize == size;
      })) << "server " << i << " does not serve a pool of " << size;
    }
  }

  // Asks server `index` for a grant to `tokenId`. The lease when it was granted;
  // `answered` tells whether any whole reply came.
  std::optional<HeldLease> grant(int index, const std::string& tokenId, bool& answered) {
    const std::int64_t sent = now();
    const rel::Exchange reply = rel::exchange(
        servers[index].port, rel::grantRequestV2(tokenId, "proof", "PC-" + tokenId, "1.0"));
    const std::int64_t received = now();
    const std::optional<std::string> body = rel::replyBody(reply.bytes);
    answered = body.has_value();
    if (!body) return std::nullopt;
    const std::optional<rel::Grant> granted = rel::parseGrant(*body);
    if (!granted) return std::nullopt;
    return HeldLease{index, *granted, sent + firstLeaseSeconds, received + firstLeaseSeconds};
  }

  // Renews `lease` of `tokenId` at server `index`; true when the renewal was answered,
  // and then the lease's expiry bounds are those of the renewal.
  bool renew(int index, const std::string& tokenId, HeldLease& lease) {
    const std::int64_t sent = now();
    const rel::Exchange reply = rel::exchange(
        servers[index].port,
        rel::renewalRequest(tokenId, lease.grant.serverId, lease.grant.issuedAt));
    const std::int64_t received = now();
    const std::optional<std::string> body = rel::replyBody(reply.bytes);
    if (!body || *body != "OK") return false;
    lease.expiryLow = sent + renewalSeconds;
    lease.expiryHigh = received + renewalSeconds;
    return true;
  }

  // Waits until server `index` lists exactly `held`'s tokens, with expiries within
  // their bounds, besides any of `inDoubt` (requests that got no reply, which may have
  // been made or not); reports the differences when it never does.
  void expectListed(int index, const std::map<std::string, HeldLease>& held,
                    const std::set<std::string>& inDoubt = {}) {
    std::string difference;
    const bool agrees = eventually([&] {
      const std::optional<ServerView> view = viewOf(index);
      if (!view) {
        difference = "vornctl show --json did not answer";
        return false;
      }
      difference.clear();
      for (const auto& [tokenId, lease] : held) {
        const auto listed = view->expiries.find(tokenId);
        if (listed == view->expiries.end()) {
          difference += " " + tokenId + " missing;";
        } else if (listed->second < lease.expiryLow || listed->second > lease.expiryHigh) {
          difference += " " + tokenId + " expires at " + std::to_string(listed->second) +
                        ", not in [" + std::to_string(lease.expiryLow) + ", " +
                        std::to_string(lease.expiryHigh) + "];";
        }
      }
      for (const auto& [tokenId, expiry] : view->expiries) {
        if (held.count(tokenId) == 0 && inDoubt.count(tokenId) == 0) {
          difference += " " + tokenId + " listed but never granted;";
        }
      }
      return difference.empty();
    });
    EXPECT_TRUE(agrees) << "server " << index << ":" << difference;
  }

  // `clients` identifiers "<prefix>NNNN" ask for grants at once from `threads` threads,
  // alternating between the servers (or all at `onlyServer`), each once. Returns the
  // leases granted; `unanswered` counts requests that got no whole reply.
  std::map<std::string, HeldLease> grantAtOnce(const std::string& prefix, int clients,
                                               int threads, long& unanswered,
                                               std::optional<int> onlyServer = {}) {
    std::mutex mutex;
    std::map<std::string, HeldLease> held;
    std::atomic<long> noReply{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int c = t; c < clients; c += threads) {
          const std::string tokenId = tokenIdFor(prefix, c);
          bool answered = false;
          const std::optional<HeldLease> lease =
              grant(onlyServer.value_or(c % serverCount), tokenId, answered);
          if (!answered) ++noReply;
          if (lease) {
            const std::lock_guard<std::mutex> lock(mutex);
            held[tokenId] = *lease;
          }
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    unanswered = noReply.load();
    return held;
  }

  static std::string tokenIdFor(const std::string& prefix, int number) {
    const std::string digits = std::to_string(number);
    return prefix + std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
  }

  // Every server's grant names the pool, not the server.
  void expectOnePoolIdentifier(const std::map<std::string, HeldLease>& held) {
    std::set<std::string> identifiers;
    for (const auto& [tokenId, lease] : held) identifiers.insert(lease.grant.serverId);
    EXPECT_EQ(identifiers.size(), 1u);
  }

  // The member that leads the etcd cluster now, from each member's own status; -1
  // when none says it leads.
  int etcdLeader() {
    const std::vector<std::string> endpoints = etcd.endpoints();
    for (std::size_t m = 0; m < endpoints.size(); ++m) {
      const int port = std::atoi(endpoints[m].substr(endpoints[m].rfind(':') + 1).c_str());
      const rel::Exchange reply = rel::exchange(
          port, "POST /v3/maintenance/status HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}", 5000);
      const std::size_t bodyStart = reply.bytes.find("\r\n\r\n");
      if (bodyStart == std::string::npos) continue;
      const nlohmann::json status =
          nlohmann::json::parse(reply.bytes.substr(bodyStart + 4), nullptr, false);
      if (status.is_discarded() || !status.contains("header")) continue;
      const std::string self = status["header"].value("member_id", "");
      if (!self.empty() && self == status.value("leader", "")) return static_cast<int>(m);
    }
    return -1;
  }

  std::optional<std::string> statusPage(int index) {
    return rel::replyBody(rel::exchange(servers[index].port, rel::statusPageRequest()).bytes);
  }
  bool probeAnswers(int index) {
    const std::optional<std::string> body =
        rel::replyBody(rel::exchange(servers[index].port, rel::probeRequest()).bytes);
    return body && *body == "OK";
  }

  // Declared first, so that the servers go before the members they speak to.
  EtcdCluster etcd{3};
  std::array<PoolServer, serverCount> servers;
};

constexpr char staleText[] = "Shared pool not reachable; shown as it was at: ";

TEST_F(SharedPoolServers, TwoServersLendThePoolOnceAndRenewEachOthersGrants) {
  ASSERT_FALSE(HasFailure());
  setPoolSize(50);
  ASSERT_FALSE(HasFailure());

  // 200 clients, far more than there are tokens, at both servers at once.
  long unanswered = 0;
  std::map<std::string, HeldLease> held = grantAtOnce("G", 200, 32, unanswered);
  rel::figure("grant requests without a reply", std::to_string(unanswered));
  EXPECT_EQ(unanswered, 0);
  EXPECT_EQ(held.size(), 50u);
  int byFirst = 0;
  for (const auto& [tokenId, lease] : held) byFirst += lease.grantedBy == 0;
  rel::figure("grants by server 0", std::to_string(byFirst));
  rel::figure("grants by server 1", std::to_string(held.size() - byFirst));
  expectOnePoolIdentifier(held);
  for (int i = 0; i < serverCount; ++i) expectListed(i, held);
  // With far more requests at once than a server sends transactions at once, some of its
  // changes went out joined, and the pool's rule held all the same.
  double joined = 0;
  for (int i = 0; i < serverCount; ++i) {
    const ProgramRun metrics = vornctl(i, {"metrics"});
    EXPECT_EQ(metrics.exitCode, 0) << metrics.errors;
    const std::size_t at = metrics.output.find("\nvorn_etcd_joined_changes_total ");
    ASSERT_NE(at, std::string::npos) << metrics.output;
    joined += std::atof(metrics.output.c_str() + at + std::strlen("\nvorn_etcd_joined_changes_total "));
  }
  rel::figure("changes sent joined with others", std::to_string(static_cast<long>(joined)));
  EXPECT_GT(joined, 0);

  // Each lease renewed at the server that did not grant it.
  for (auto& [tokenId, lease] : held) {
    EXPECT_TRUE(renew(1 - lease.grantedBy, tokenId, lease)) << tokenId;
  }
  for (int i = 0; i < serverCount; ++i) expectListed(i, held);

  // The pool is still full: a new client gets no token at either server.
  for (int i = 0; i < serverCount; ++i) {
    bool answered = false;
    EXPECT_FALSE(grant(i, "FULL" + std::to_string(i), answered));
    EXPECT_TRUE(answered);
  }

  // Each server tells the operator its pool and how its clock stands against etcd's.
  for (int i = 0; i < serverCount; ++i) {
    const ProgramRun status = vornctl(i, {"status"});
    EXPECT_EQ(status.exitCode, 0) << status.errors;
    EXPECT_NE(status.output.find(std::string(", shared pool ") + poolName + ", clock "), std::string::npos)
        << status.output;
  }
}

TEST_F(SharedPoolServers, GrantsGoOnWhenAnEtcdMemberIsKilledUnderLoad) {
  ASSERT_FALSE(HasFailure());
  setPoolSize(10000);
  ASSERT_FALSE(HasFailure());

  // The leader is the member whose loss costs the most: the others elect a new one.
  const int victim = etcdLeader();
  ASSERT_GE(victim, 0) << "no etcd member says it leads";

  // Clients ask for grants without pause until told to stop; the member is killed
  // while they do.
  std::atomic<bool> stop{false};
  std::atomic<bool> killed{false};
  std::atomic<long> grantsAfterKill{0};
  std::mutex mutex;
  std::map<std::string, HeldLease> held;
  std::set<std::string> inDoubt;
  std::vector<std::thread> workers;
  constexpr int threads = 8;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int c = t; !stop.load(); c += threads) {
        const std::string tokenId = tokenIdFor("K", c);
        bool answered = false;
        const bool afterKill = killed.load();
        const std::optional<HeldLease> lease = grant(c % serverCount, tokenId, answered);
        if (lease && afterKill) ++grantsAfterKill;
        const std::lock_guard<std::mutex> lock(mutex);
        if (lease) held[tokenId] = *lease;
        if (!answered) inDoubt.insert(tokenId);
      }
    });
  }
  const auto grantCount = [&] {
    const std::lock_guard<std::mutex> lock(mutex);
    return held.size();
  };
  EXPECT_TRUE(eventually([&] { return grantCount() >= 100; }));
  etcd.kill(victim);
  killed.store(true);
  // Grants made after the kill, at both servers, without the member.
  EXPECT_TRUE(eventually([&] { return grantsAfterKill.load() >= 200; }));
  stop.store(true);
  for (std::thread& worker : workers) worker.join();
  rel::figure("grants", std::to_string(held.size()));
  rel::figure("grants after the kill", std::to_string(grantsAfterKill.load()));
  // A request held while the members elect a new leader may go unanswered, which is
  // no fault: the client tries again. Whatever was granted must be in both views.
  rel::figure("grant requests without a reply", std::to_string(inDoubt.size()));
  for (int i = 0; i < serverCount; ++i) expectListed(i, held, inDoubt);

  // The member comes back and catches up; the pool goes on.
  etcd.restart(victim);
  EXPECT_TRUE(etcd.waitUntilAnswering(30));
  long after = 0;
  const std::map<std::string, HeldLease> more = grantAtOnce("R", 40, 8, after);
  EXPECT_EQ(more.size(), 40u);
}

TEST_F(SharedPoolServers, ClientsOfAKilledServerRenewAtTheOther) {
  ASSERT_FALSE(HasFailure());
  setPoolSize(50);
  ASSERT_FALSE(HasFailure());
  long unanswered = 0;
  std::map<std::string, HeldLease> held = grantAtOnce("S", 30, 8, unanswered, 0);
  ASSERT_EQ(held.size(), 30u);
  expectListed(1, held);

  servers[0].process->killHard();
  for (auto& [tokenId, lease] : held) EXPECT_TRUE(renew(1, tokenId, lease)) << tokenId;
  expectListed(1, held);
  // The 20 tokens left are lent by the remaining server, and no more.
  std::map<std::string, HeldLease> more = grantAtOnce("T", 30, 8, unanswered, 1);
  EXPECT_EQ(unanswered, 0);
  EXPECT_EQ(more.size(), 20u);
  held.insert(more.begin(), more.end());

  // Started again, the killed server lists the pool as the other left it.
  ASSERT_TRUE(start(0));
  expectListed(0, held);
}

TEST_F(SharedPoolServers, WithoutTheQuorumGrantsGoUnansweredAndServiceResumesByItself) {
  ASSERT_FALSE(HasFailure());
  setPoolSize(50);
  ASSERT_FALSE(HasFailure());
  long unanswered = 0;
  std::map<std::string, HeldLease> held = grantAtOnce("Q", 10, 4, unanswered);
  ASSERT_EQ(held.size(), 10u);

  etcd.kill(1);
  etcd.kill(2);
  for (int i = 0; i < serverCount; ++i) {
    // The health check notices the loss without traffic.
    EXPECT_TRUE(eventually([&] {
      const std::optional<std::string> page = statusPage(i);
      return page && page->find(staleText) != std::string::npos;
    })) << "server " << i << " never shows the pool as unreachable";
    bool answered = true;
    EXPECT_FALSE(grant(i, "LOST" + std::to_string(i), answered));
    EXPECT_FALSE(answered) << "server " << i << " answered a grant without the quorum";
    HeldLease lease = held.begin()->second;
    EXPECT_FALSE(renew(i, held.begin()->first, lease)) << "server " << i;
    EXPECT_TRUE(probeAnswers(i)) << "server " << i;
    // The page still lists the pool as it was last seen.
    const std::optional<std::string> page = statusPage(i);
    ASSERT_TRUE(page);
    const std::optional<rel::StatusPage> parsed = rel::parseStatusPage(*page);
    ASSERT_TRUE(parsed) << *page;
    EXPECT_EQ(parsed->rows.size(), held.size()) << "server " << i;
  }

  // Clients keep asking meanwhile, and a server holds each request while it tries the
  // members; with such requests waiting, the probe and the page still answer.
  std::atomic<long> answeredWithoutQuorum{0};
  std::vector<std::thread> waiting;
  for (int c = 0; c < 8; ++c) {
    waiting.emplace_back([&, c] {
      bool answered = false;
      grant(c % serverCount, tokenIdFor("W", c), answered);
      if (answered) ++answeredWithoutQuorum;
    });
  }
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < serverCount; ++i) {
      EXPECT_TRUE(probeAnswers(i)) << "server " << i << " with grants waiting";
      const std::optional<std::string> page = statusPage(i);
      EXPECT_TRUE(page && page->find(staleText) != std::string::npos)
          << "server " << i << " with grants waiting";
    }
  }
  for (std::thread& client : waiting) client.join();
  EXPECT_EQ(answeredWithoutQuorum.load(), 0);
  // A waiting grant that the client gave up on may still be made once etcd answers.
  std::set<std::string> inDoubt;
  for (int c = 0; c < 8; ++c) inDoubt.insert(tokenIdFor("W", c));

  etcd.restart(1);
  etcd.restart(2);
  ASSERT_TRUE(etcd.waitUntilAnswering(30));
  for (int i = 0; i < serverCount; ++i) {
    bool answered = false;
    EXPECT_TRUE(eventually([&] {
      const std::optional<HeldLease> lease = grant(i, "BACK" + std::to_string(i), answered);
      if (lease) held["BACK" + std::to_string(i)] = *lease;
      return lease.has_value();
    })) << "server " << i << " does not lend again";
    const std::optional<std::string> page = statusPage(i);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->find(staleText), std::string::npos) << "server " << i;
  }
  for (int i = 0; i < serverCount; ++i) expectListed(i, held, inDoubt);
}

TEST_F(SharedPoolServers, LeasesOutliveARestartOfEverything) {
  ASSERT_FALSE(HasFailure());
  setPoolSize(50);
  ASSERT_FALSE(HasFailure());
  long unanswered = 0;
  std::map<std::string, HeldLease> held = grantAtOnce("E", 20, 4, unanswered);
  ASSERT_EQ(held.size(), 20u);
  for (int i = 0; i < serverCount; ++i) expectListed(i, held);

  for (PoolServer& server : servers) server.process->killHard();
  for (int m = 0; m < 3; ++m) etcd.kill(m);
  for (int m = 0; m < 3; ++m) etcd.restart(m);
  ASSERT_TRUE(etcd.waitUntilAnswering(30));
  for (int i = 0; i < serverCount; ++i) ASSERT_TRUE(start(i));

  for (int i = 0; i < serverCount; ++i) expectListed(i, held);
  for (auto& [tokenId, lease] : held) {
    EXPECT_TRUE(renew(1 - lease.grantedBy, tokenId, lease)) << tokenId;
  }
  for (int i = 0; i < serverCount; ++i) expectListed(i, held);
}

}  // namespace

// The pool's seat policy. First bursts of grants at both servers at once, each at a rule's
// limit: the reservation, a group's MAX, a login's MAX; each lends exactly what the rule
// allows. Then 200 clients of the group and others ask both servers for tokens, renew them
// at the other and give some back, while a second policy is loaded at the other server;
// a third one follows, and a burst of the group gets what its MAX leaves beside the
// leases that stay.
// From the first policy's revision on, no grant in etcd's history breaks a rule of the
// policy in force at its revision, whichever server made it, counting the leases made
// before a policy (which stay).
TEST_F(SharedPoolServers, TheSeatPolicyHoldsAcrossBothServersAtEveryGrant) {
  ASSERT_FALSE(HasFailure());
  constexpr long pool = 40, reserved = 8, firstGroupMost = 12, secondGroupMost = 10, eachMost = 2;
  setPoolSize(pool);
  ASSERT_FALSE(HasFailure());
  // Logins: "des…" are the group's, "oth…" are not.
  std::string members;
  for (int i = 0; i < 34; ++i) members += " des" + std::to_string(i);
  for (int i = 0; i < 64; ++i) members += " desb" + std::to_string(i);
  members += " desx";
  const auto policyFile = [&](long groupMost) {
    const std::string path =
        std::string(VORN_RELIABILITY_OUT) + "/cluster-policy-" + std::to_string(groupMost) + ".txt";
    std::ofstream out(path);
    out << "GROUP design" << members << "\n"
        << "RESERVE " << reserved << " GROUP design\n"
        << "MAX " << groupMost << " GROUP design\n"
        << "MAX " << eachMost << " EACH_USER\n";
    return path;
  };
  const auto isDesign = [](const std::string& login) { return login.rfind("des", 0) == 0; };
  vorn::cluster::EtcdClient etcdClient(etcd.connection(), 5000ms);
  const vorn::cluster::PoolLayout layout(poolName);
  const auto policyRevision = [&] {
    const vorn::cluster::RangeReply read = etcdClient.range(layout.policyKey(), "", {});
    return read.kvs.empty() ? std::int64_t{0} : read.kvs.front().modRevision;
  };

  const ProgramRun first = vornctl(0, {"policy", "load", policyFile(firstGroupMost)});
  ASSERT_EQ(first.exitCode, 0) << first.output << first.errors;
  EXPECT_NE(first.output.find("Done by the running server, at once."), std::string::npos) << first.output;
  const std::int64_t firstRevision = policyRevision();

  // `count` clients ask at once, half at each server; returns how many got a token, and
  // hands every token back.
  const auto burst = [&](const std::string& prefix, int count, const std::function<std::string(int)>& login) {
    std::atomic<bool> go{false};
    std::atomic<int> ready{0}, answered{0}, granted{0};
    std::vector<std::thread> askers;
    for (int c = 0; c < count; ++c) {
      askers.emplace_back([&, c] {
        const std::string tokenId = tokenIdFor(prefix, c);
        ++ready;
        while (!go) std::this_thread::yield();
        const int server = c % serverCount;
        const rel::Exchange reply = rel::exchange(
            servers[server].port, rel::grantRequestV2(tokenId, login(c), "PC-" + tokenId, "1.0"));
        const std::optional<std::string> body = rel::replyBody(reply.bytes);
        const std::optional<rel::Grant> grant = body ? rel::parseGrant(*body) : std::nullopt;
        granted += grant.has_value();
        // Handed back once every asker has been answered.
        ++answered;
        while (answered < count) std::this_thread::sleep_for(1ms);
        if (grant) {
          rel::exchange(servers[1 - server].port, rel::returnRequest(tokenId, grant->serverId, grant->issuedAt));
        }
      });
    }
    while (ready < count) std::this_thread::yield();
    go = true;
    for (std::thread& asker : askers) asker.join();
    return granted.load();
  };
  EXPECT_EQ(burst("RA", 64, [](int c) { return "othb" + std::to_string(c); }), pool - reserved)
      << "others took more or less than the tokens the reservation leaves";
  EXPECT_EQ(burst("RB", 64, [](int c) { return "desb" + std::to_string(c); }), firstGroupMost)
      << "the group took more or less than its MAX";
  EXPECT_EQ(burst("RC", 16, [](int) { return std::string("desx"); }), eachMost)
      << "one login took more or less than its MAX";

  // Clients grant, renew at the other server, and give back every other lease, round
  // after round; the second policy is loaded in the middle of it.
  const auto loginOf = [](int client) {
    return client % 2 == 0 ? "des" + std::to_string(client / 6) : "oth" + std::to_string(client / 2);
  };
  constexpr int clients = 200, threads = 32, rounds = 8;
  std::atomic<int> roundsDone{0};
  std::atomic<long> granted{0}, refused{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < rounds; ++round) {
        for (int c = t; c < clients; c += threads) {
          const std::string tokenId = tokenIdFor("P", c);
          const int server = (c + round) % serverCount;
          const rel::Exchange reply = rel::exchange(
              servers[server].port, rel::grantRequestV2(tokenId, loginOf(c), "PC-" + tokenId, "1.0"));
          const std::optional<std::string> body = rel::replyBody(reply.bytes);
          const std::optional<rel::Grant> grant = body ? rel::parseGrant(*body) : std::nullopt;
          if (!grant) {
            refused += body.has_value();
            continue;
          }
          ++granted;
          const int other = 1 - server;
          rel::exchange(servers[other].port, rel::renewalRequest(tokenId, grant->serverId, grant->issuedAt));
          if ((c + round) % 2 == 0) {
            rel::exchange(servers[other].port, rel::returnRequest(tokenId, grant->serverId, grant->issuedAt));
          }
        }
        if (t == 0) ++roundsDone;
      }
    });
  }
  while (roundsDone < rounds / 2) std::this_thread::sleep_for(50ms);
  const ProgramRun second = vornctl(1, {"policy", "load", policyFile(secondGroupMost)});
  for (std::thread& worker : workers) worker.join();
  ASSERT_EQ(second.exitCode, 0) << second.output << second.errors;
  const std::int64_t secondRevision = policyRevision();
  rel::figure("grants made", std::to_string(granted.load()));
  rel::figure("grants refused", std::to_string(refused.load()));

  // The server that did not load it shows the second policy, with what its rules hold.
  const ProgramRun shown = vornctl(0, {"policy", "show"});
  EXPECT_EQ(shown.exitCode, 0) << shown.errors;
  EXPECT_NE(shown.output.find("MAX 10 GROUP design"), std::string::npos) << shown.output;

  // A third policy while the clients' leases stay: the group's burst gets what the
  // group's MAX leaves beside them, or what the pool leaves.
  long designHeld = 0, held = 0;
  for (const vorn::cluster::KeyValue& kv :
       etcdClient.range(layout.idsPrefix(), vorn::cluster::rangeEndOf(layout.idsPrefix()), {}).kvs) {
    const std::optional<vorn::cluster::PoolEntry> entry = vorn::cluster::entryOfValue(kv.value);
    ASSERT_TRUE(entry) << kv.key;
    designHeld += isDesign(entry->lease.login);
    ++held;
  }
  const ProgramRun third = vornctl(0, {"policy", "load", policyFile(firstGroupMost)});
  ASSERT_EQ(third.exitCode, 0) << third.output << third.errors;
  const std::int64_t thirdRevision = policyRevision();
  EXPECT_EQ(burst("RE", 64, [](int c) { return "desb" + std::to_string(c); }),
            std::max(0L, std::min(firstGroupMost - designHeld, pool - held)))
      << "beside " << designHeld << " leases of the group and " << held << " in all";

  // etcd's history, revision by revision, from the first policy's own.
  const std::int64_t last = etcdClient.range(layout.policyKey(), "", {}).revision;
  std::map<std::string, vorn::TokenLease> before;
  long grantsChecked = 0;
  for (std::int64_t revision = firstRevision - 1; revision <= last; ++revision) {
    vorn::cluster::EtcdClient::RangeOptions at;
    at.revision = revision;
    const vorn::cluster::RangeReply ids =
        etcdClient.range(layout.idsPrefix(), vorn::cluster::rangeEndOf(layout.idsPrefix()), at);
    std::map<std::string, vorn::TokenLease> leases;
    long design = 0;
    std::map<std::string, long> byLogin;
    for (const vorn::cluster::KeyValue& kv : ids.kvs) {
      const std::optional<vorn::cluster::PoolEntry> entry = vorn::cluster::entryOfValue(kv.value);
      ASSERT_TRUE(entry) << kv.key;
      leases[kv.key] = entry->lease;
      design += isDesign(entry->lease.login);
      ++byLogin[entry->lease.login];
    }
    const long groupMost = revision < secondRevision || revision >= thirdRevision ? firstGroupMost : secondGroupMost;
    const long unusedReserve = std::max(0L, reserved - design);
    for (const auto& [key, lease] : leases) {
      const auto earlier = before.find(key);
      if (revision < firstRevision || (earlier != before.end() && earlier->second.issuedAt == lease.issuedAt)) {
        continue;
      }
      ++grantsChecked;
      const std::string where = "the grant of " + lease.tokenId + " to " + lease.login + " at revision " +
                                std::to_string(revision);
      EXPECT_LE(static_cast<long>(leases.size()), pool) << where;
      EXPECT_LE(byLogin[lease.login], eachMost) << where;
      if (isDesign(lease.login)) {
        EXPECT_LE(design, groupMost) << where;
      } else {
        EXPECT_LE(static_cast<long>(leases.size()) + unusedReserve, pool) << where << " lent the reservation";
      }
    }
    before = std::move(leases);
  }
  rel::figure("grants checked against the rules", std::to_string(grantsChecked));
  EXPECT_GT(grantsChecked, 0);
}
