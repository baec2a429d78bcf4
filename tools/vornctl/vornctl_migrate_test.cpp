// vornctl migrate against a real etcd, with more leases than etcd lets one transaction
// hold: into a shared pool and back out, fenced while it runs, said plainly when etcd
// refuses or cannot be reached, finished by a rerun after breaking off; and the upgrade
// of a pool that the servers of the earlier version kept.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/fixed_texts.h"
#include "cluster/etcd_client.h"
#include "cluster/legacy_layout.h"
#include "cluster/pool_filling.h"
#include "cluster/pool_layout.h"
#include "cluster/shared_settings.h"
#include "platform/clock.h"
#include "platform/network.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "tests/support/etcd_cluster.h"
#include "tests/support/spawned_program.h"
#include "tests/support/temp_state.h"
#include "tokens/grant_text.h"

namespace {

using namespace std::chrono_literals;
using vorn::cluster::PoolStatus;

constexpr char poolName[] = "moving";
constexpr std::size_t movingCount = 300;

ProgramRun vornctl(const std::vector<std::string>& arguments) {
  return runToEnd(SpawnedProgram::Launch(VORNCTL_PATH, arguments), 60s);
}

struct StoredState {
  std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  Data data{storeBaseName, "", *store};
  std::vector<vorn::TokenLease> leases = data.takeLoadedLeases().toVector();
};

vorn::TokenLease leaseOf(const std::string& tokenId, std::int64_t issuedAt, std::int64_t expiresAt) {
  return vorn::TokenLease(4, 2, 0, tokenId, "ann", "10.0.0.7", issuedAt, expiresAt, "PC7", "6.0");
}

std::string idOf(std::size_t number) {
  char id[16];
  std::snprintf(id, sizeof id, "M%05zu", number);
  return id;
}

std::set<std::string> idsOf(const std::vector<vorn::TokenLease>& leases) {
  std::set<std::string> ids;
  for (const vorn::TokenLease& lease : leases) ids.insert(lease.tokenId);
  return ids;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class VornctlMigrate : public ::testing::Test {
 protected:
  // The server's own state: `movingCount` live leases and a few that ran out.
  void fillOwnState() {
    const std::int64_t now = platform::currentTime();
    StoredState stored;
    stored.data.tokenCount = 400;
    stored.data.requiredAppVersion = "6.0";
    std::vector<vorn::TokenLease> leases;
    for (std::size_t i = 0; i < movingCount; ++i) {
      leases.push_back(leaseOf(idOf(i), now - 100 + static_cast<std::int64_t>(i % 50), now + 3600));
      moving.insert(idOf(i));
    }
    for (int i = 0; i < 5; ++i) leases.push_back(leaseOf("GONE" + std::to_string(i), now - 9000, now - 60));
    ASSERT_TRUE(stored.data.saveState(leases));
    ASSERT_EQ(vornctl({"set", "store", "etcd", etcd.endpointsText(), "--pool", poolName}).exitCode, 0);
  }

  vorn::cluster::PoolContents pool() { return vorn::cluster::readPoolContents(client, layout); }

  // The pool holds exactly the moved leases, each in a slot of its own.
  void expectPoolHoldsTheMovedLeases() {
    const vorn::cluster::PoolContents contents = pool();
    std::set<std::string> ids;
    std::set<std::int64_t> slots;
    for (const auto& [key, stored] : contents.entries) {
      ASSERT_TRUE(stored.entry.has_value()) << key;
      ids.insert(stored.entry->lease.tokenId);
      EXPECT_TRUE(slots.insert(stored.entry->slot).second) << "slot " << stored.entry->slot << " held twice";
      EXPECT_EQ(contents.slots.at(stored.entry->slot).value, vorn::cluster::hexOfTokenId(stored.entry->lease.tokenId));
    }
    EXPECT_EQ(ids, moving);
    EXPECT_EQ(contents.slots.size(), movingCount);
  }

  PoolStatus status() {
    const vorn::cluster::PoolContents contents = pool();
    EXPECT_TRUE(contents.settings.has_value());
    return contents.settings ? contents.settings->status : PoolStatus::serving;
  }

  EtcdCluster etcd{1};
  TempStateDirectory dir;
  vorn::cluster::EtcdClient client{etcd.endpoints(), 2000ms};
  const vorn::cluster::PoolLayout layout{poolName};
  std::set<std::string> moving;
};

TEST_F(VornctlMigrate, MovesThreeHundredLeasesIntoAPoolAndCopiesThemBackFencingThePool) {
  fillOwnState();
  const ProgramRun into = vornctl({"migrate"});
  ASSERT_EQ(into.exitCode, 0) << into.errors;
  EXPECT_TRUE(contains(into.output, "Moved 300 leases")) << into.output;
  expectPoolHoldsTheMovedLeases();
  const vorn::cluster::PoolContents shared = pool();
  ASSERT_TRUE(shared.settings.has_value());
  EXPECT_EQ(shared.settings->status, PoolStatus::serving);
  EXPECT_EQ(shared.settings->tokenCount, 400);
  EXPECT_TRUE(StoredState().leases.empty()) << "the moved leases left the server's own record";

  ASSERT_EQ(vornctl({"set", "store", "local"}).exitCode, 0);
  const ProgramRun back = vornctl({"migrate"});
  ASSERT_EQ(back.exitCode, 0) << back.errors;
  EXPECT_EQ(status(), PoolStatus::moved) << "no server of the pool lends or renews its leases any more";
  StoredState local;
  EXPECT_EQ(idsOf(local.leases), moving);
  EXPECT_EQ(local.data.tokenCount, 400);

  // Moved back in, over the copies the moved pool still holds.
  ASSERT_EQ(vornctl({"set", "store", "etcd", etcd.endpointsText(), "--pool", poolName}).exitCode, 0);
  const ProgramRun again = vornctl({"migrate"});
  ASSERT_EQ(again.exitCode, 0) << again.errors;
  EXPECT_EQ(status(), PoolStatus::serving);
  expectPoolHoldsTheMovedLeases();
}

// Copying out fences the pool first; when the own state then cannot be written, the
// pool is served again and nothing was copied.
TEST_F(VornctlMigrate, ACopyOutThatCannotBeSavedServesThePoolAgain) {
  fillOwnState();
  ASSERT_EQ(vornctl({"migrate"}).exitCode, 0);
  ASSERT_EQ(vornctl({"set", "store", "local"}).exitCode, 0);
  // A directory where the record's new version is written makes every save fail.
  const std::filesystem::path blocker = std::filesystem::path(dir.path()) / "vorn_token_server.record.tmp";
  ASSERT_TRUE(std::filesystem::create_directory(blocker));
  const ProgramRun failed = vornctl({"migrate"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_TRUE(contains(failed.errors, "is served by its servers again")) << failed.errors;
  EXPECT_EQ(status(), PoolStatus::serving);

  std::filesystem::remove(blocker);
  ASSERT_EQ(vornctl({"migrate"}).exitCode, 0);
  EXPECT_EQ(status(), PoolStatus::moved);
  EXPECT_EQ(idsOf(StoredState().leases), moving);
}

// etcd refusing the copy's transactions (here: a limit of 8 operations): the pool stays
// fenced, the server's own record keeps its leases, the refusal is said as one, and a
// rerun once etcd takes them finishes the move.
TEST_F(VornctlMigrate, AMoveThatEtcdRefusedLeavesThePoolFencedAndARerunFinishesIt) {
  fillOwnState();
  etcd.kill(0);
  etcd.restart(0, {"--max-txn-ops", "8"});
  ASSERT_TRUE(etcd.waitUntilAnswering(30));
  const ProgramRun refused = vornctl({"migrate"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(contains(refused.errors, "etcd refused")) << refused.errors;
  EXPECT_TRUE(contains(refused.errors, "too many operations")) << refused.errors;
  EXPECT_FALSE(contains(refused.errors, "cannot be reached")) << refused.errors;
  EXPECT_TRUE(contains(refused.errors, "Run vornctl migrate again")) << refused.errors;
  EXPECT_EQ(status(), PoolStatus::migrating) << "the pool's servers answer nothing of it";
  EXPECT_EQ(idsOf(StoredState().leases).size(), movingCount + 5);

  etcd.kill(0);
  etcd.restart(0);
  ASSERT_TRUE(etcd.waitUntilAnswering(30));
  const ProgramRun rerun = vornctl({"migrate"});
  ASSERT_EQ(rerun.exitCode, 0) << rerun.errors;
  EXPECT_EQ(status(), PoolStatus::serving);
  expectPoolHoldsTheMovedLeases();
  EXPECT_TRUE(StoredState().leases.empty());
}

// A move that broke off after part of the copy (as a crash would leave it) is finished
// by the next run, which also replaces what the broken-off run copied.
TEST_F(VornctlMigrate, AMoveThatBrokeOffPartWayIsFinishedByTheNextRun) {
  fillOwnState();
  etcd.kill(0);
  etcd.restart(0, {"--max-txn-ops", "8"});
  ASSERT_TRUE(etcd.waitUntilAnswering(30));
  ASSERT_EQ(vornctl({"migrate"}).exitCode, 1);
  etcd.kill(0);
  etcd.restart(0);
  ASSERT_TRUE(etcd.waitUntilAnswering(30));
  const vorn::cluster::RangeReply fenced = client.range(layout.settingsKey(), "", {});
  ASSERT_EQ(fenced.kvs.size(), 1u) << "the pool was not fenced";
  const std::int64_t fencedAt = fenced.kvs.front().modRevision;
  std::vector<vorn::TokenLease> part = StoredState().leases;
  part.resize(120);
  // Copied by this server's earlier run: its entries name it.
  const std::string writer = "migrate:" + vorn::serverIdentifierFor(platform::hostName(), "vorn_token_server");
  ASSERT_TRUE(vorn::cluster::fillFencedPool(client, layout, fencedAt, part, writer));

  const ProgramRun rerun = vornctl({"migrate"});
  ASSERT_EQ(rerun.exitCode, 0) << rerun.errors;
  expectPoolHoldsTheMovedLeases();
}

TEST_F(VornctlMigrate, AnEtcdThatCannotBeReachedIsSaidSoNotAsARefusal) {
  fillOwnState();
  etcd.kill(0);
  const ProgramRun run = vornctl({"migrate"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(contains(run.errors, "cannot be reached")) << run.errors;
  EXPECT_FALSE(contains(run.errors, "refused")) << run.errors;
  EXPECT_EQ(idsOf(StoredState().leases).size(), movingCount + 5);
}

// A pool kept by the servers of the earlier version, written here as they wrote it:
// migrate carries it into the new layout and leaves the earlier servers a pool of 0.
TEST_F(VornctlMigrate, CarriesAPoolOfTheEarlierVersionIntoTheNewLayout) {
  const vorn::cluster::LegacyPoolLayout legacy(poolName);
  const std::int64_t now = platform::currentTime();
  std::vector<vorn::cluster::TxnOperation> writes{vorn::cluster::TxnOperation::put(
      legacy.settingsKey(), R"({"accepted-server-ids":[],"app-version":"","date":0,"pool":400})")};
  for (std::size_t i = 0; i < movingCount; ++i) {
    writes.push_back(vorn::cluster::TxnOperation::put(legacy.leaseKey(idOf(i)),
                                                      vorn::cluster::leaseValue(leaseOf(idOf(i), now - 100, now + 3600))));
    moving.insert(idOf(i));
  }
  writes.push_back(vorn::cluster::TxnOperation::put(legacy.leaseKey("GONE"),
                                                    vorn::cluster::leaseValue(leaseOf("GONE", now - 9000, now - 60))));
  writes.push_back(vorn::cluster::TxnOperation::put(legacy.revisionKey(), ""));
  for (std::size_t at = 0; at < writes.size(); at += 100) {
    const std::vector<vorn::cluster::TxnOperation> batch(writes.begin() + at,
                                                         writes.begin() + std::min(at + 100, writes.size()));
    ASSERT_TRUE(client.transaction({}, batch, {}).succeeded);
  }
  ASSERT_EQ(vornctl({"set", "store", "etcd", etcd.endpointsText(), "--pool", poolName}).exitCode, 0);

  const ProgramRun run = vornctl({"migrate"});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_TRUE(contains(run.output, "Carried 300 leases of the pool moving into the new layout; the servers of "
                                   "the earlier version lend nothing from it now."))
      << run.output;
  expectPoolHoldsTheMovedLeases();
  EXPECT_EQ(status(), PoolStatus::serving);
  const std::optional<vorn::cluster::SharedSettings> earlier =
      vorn::cluster::settingsOfValue(client.range(legacy.settingsKey(), "", {}).kvs.front().value);
  ASSERT_TRUE(earlier.has_value());
  EXPECT_EQ(earlier->tokenCount, 0);
}

}  // namespace
