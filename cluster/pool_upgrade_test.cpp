// The upgrade of a pool that the servers of the earlier version kept in etcd: written
// here key by key as they wrote it, carried into the slot layout against a real etcd,
// also when the upgrade breaks off part-way and runs again.
#include "cluster/pool_upgrade.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/legacy_layout.h"
#include "cluster/pool_filling.h"
#include "cluster/pool_layout.h"
#include "cluster/shared_settings.h"
#include "tests/support/etcd_cluster.h"

namespace {

using namespace std::chrono_literals;
using vorn::cluster::UpgradeResult;

constexpr char poolName[] = "floor3";
constexpr std::int64_t now = 1797109200;
// More live leases than etcd lets one transaction hold (128 operations by default).
constexpr int liveCount = 140;
constexpr int runOutCount = 12;

vorn::TokenLease leaseOf(const std::string& tokenId, std::int64_t issuedAt, std::int64_t expiresAt) {
  return vorn::TokenLease(4, 2, 0, tokenId, "ann", "10.0.0.7", issuedAt, expiresAt, "PC7", "6.0");
}

std::string idOf(int number) {
  char id[16];
  std::snprintf(id, sizeof id, "T%05d", number);
  return id;
}

class PoolUpgrade : public ::testing::Test {
 protected:
  // The pool as the earlier servers left it: their settings JSON, the revision key that
  // every change of theirs rewrote, and one key per lease holding its text. The live
  // leases were granted in the reverse order of their identifiers.
  void writeEarlierPool() {
    put(legacy.settingsKey(),
        R"({"accepted-server-ids":["1a2b3c4d"],"app-version":"6.0","date":1797000000,"pool":200})");
    for (int i = 0; i < liveCount; ++i) {
      const vorn::TokenLease lease = leaseOf(idOf(i), now - 1000 - i, now + 3600);
      put(legacy.leaseKey(lease.tokenId), vorn::cluster::leaseValue(lease));
      granted.push_back(lease);
    }
    for (int i = 0; i < runOutCount; ++i) {
      const vorn::TokenLease lease = leaseOf("OLD" + std::to_string(i), now - 9000, now - 60);
      put(legacy.leaseKey(lease.tokenId), vorn::cluster::leaseValue(lease));
    }
    put(legacy.revisionKey(), "");
    std::reverse(granted.begin(), granted.end());
  }

  void put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(client.transaction({}, {vorn::cluster::TxnOperation::put(key, value)}, {}).succeeded);
  }

  std::string valueOf(const std::string& key) {
    const vorn::cluster::RangeReply reply = client.range(key, "", {});
    return reply.kvs.empty() ? "" : reply.kvs.front().value;
  }

  std::int64_t modRevisionOf(const std::string& key) {
    const vorn::cluster::RangeReply reply = client.range(key, "", {});
    return reply.kvs.empty() ? 0 : reply.kvs.front().modRevision;
  }

  std::int64_t storeRevision() { return client.range("/", "", {}).revision; }

  // Every live lease in the slot layout, one slot each, slots 0, 1, ... in grant order;
  // the pool served with the earlier settings; the earlier servers left a pool of 0.
  void expectCarried() {
    const vorn::cluster::PoolContents contents = vorn::cluster::readPoolContents(client, layout);
    ASSERT_TRUE(contents.settings.has_value());
    EXPECT_EQ(contents.settings->status, vorn::cluster::PoolStatus::serving);
    EXPECT_EQ(contents.settings->tokenCount, 200);
    EXPECT_EQ(contents.settings->dateValue, 1797000000);
    EXPECT_EQ(contents.settings->requiredAppVersion, "6.0");
    EXPECT_EQ(contents.settings->acceptedServerIds, std::vector<std::string>{"1a2b3c4d"});
    ASSERT_EQ(contents.entries.size(), static_cast<std::size_t>(liveCount));
    ASSERT_EQ(contents.slots.size(), static_cast<std::size_t>(liveCount));
    for (std::size_t slot = 0; slot < granted.size(); ++slot) {
      const vorn::TokenLease& lease = granted[slot];
      const auto entry = contents.entries.find(layout.idKey(lease.tokenId));
      ASSERT_NE(entry, contents.entries.end()) << lease.tokenId;
      ASSERT_TRUE(entry->second.entry.has_value()) << lease.tokenId;
      EXPECT_EQ(vorn::cluster::leaseValue(entry->second.entry->lease), vorn::cluster::leaseValue(lease));
      EXPECT_EQ(entry->second.entry->slot, static_cast<std::int64_t>(slot)) << lease.tokenId;
      EXPECT_EQ(entry->second.entry->writer, "upgrade");
      EXPECT_EQ(contents.slots.at(static_cast<std::int64_t>(slot)).value, vorn::cluster::hexOfTokenId(lease.tokenId));
    }
    const std::optional<vorn::cluster::SharedSettings> earlier = vorn::cluster::settingsOfValue(valueOf(legacy.settingsKey()));
    ASSERT_TRUE(earlier.has_value());
    EXPECT_EQ(earlier->tokenCount, 0) << "the earlier servers lend nothing";
    EXPECT_EQ(valueOf(legacy.upgradeKey()), "done");
  }

  EtcdCluster etcd{1};
  vorn::cluster::EtcdClient client{etcd.endpoints(), 2000ms};
  const vorn::cluster::PoolLayout layout{poolName};
  const vorn::cluster::LegacyPoolLayout legacy{poolName};
  std::vector<vorn::TokenLease> granted;  // the live leases by grant time
};

TEST_F(PoolUpgrade, CarriesEveryLiveLeaseIntoItsOwnSlotAndFencesTheEarlierServers) {
  writeEarlierPool();
  const std::int64_t fencedBefore = modRevisionOf(legacy.revisionKey());

  const UpgradeResult result = vorn::cluster::upgradeEarlierPool(client, poolName, now);
  ASSERT_EQ(result.outcome, UpgradeResult::Outcome::carried) << result.why;
  EXPECT_EQ(result.leases, static_cast<std::size_t>(liveCount));
  expectCarried();
  EXPECT_GT(modRevisionOf(legacy.revisionKey()), fencedBefore)
      << "every change the earlier servers had planned on the pool fails";

  const std::int64_t revision = storeRevision();
  EXPECT_EQ(vorn::cluster::upgradeEarlierPool(client, poolName, now).outcome, UpgradeResult::Outcome::notNeeded);
  EXPECT_EQ(storeRevision(), revision) << "a second upgrade changes nothing";
}

// Two servers of this version starting at once both find the pool in the earlier
// layout: it is carried once, each lease into one slot, and neither gives up.
TEST_F(PoolUpgrade, TwoUpgradesAtOnceCarryThePoolOnce) {
  writeEarlierPool();
  UpgradeResult results[2];
  std::thread other([&] {
    const vorn::cluster::EtcdClient own(etcd.endpoints(), 2000ms);
    results[1] = vorn::cluster::upgradeEarlierPool(own, poolName, now);
  });
  results[0] = vorn::cluster::upgradeEarlierPool(client, poolName, now);
  other.join();
  int carried = 0;
  for (const UpgradeResult& result : results) {
    EXPECT_NE(result.outcome, UpgradeResult::Outcome::unfinished) << result.why;
    if (result.outcome == UpgradeResult::Outcome::carried) ++carried;
  }
  EXPECT_EQ(carried, 1);
  const vorn::cluster::PoolContents contents = vorn::cluster::readPoolContents(client, layout);
  EXPECT_EQ(contents.entries.size(), static_cast<std::size_t>(liveCount));
  EXPECT_EQ(contents.slots.size(), static_cast<std::size_t>(liveCount));
  ASSERT_TRUE(contents.settings.has_value());
  EXPECT_EQ(contents.settings->status, vorn::cluster::PoolStatus::serving);
}

TEST_F(PoolUpgrade, APoolNeverKeptInTheEarlierLayoutIsLeftAlone) {
  const std::int64_t revision = storeRevision();
  EXPECT_EQ(vorn::cluster::upgradeEarlierPool(client, poolName, now).outcome, UpgradeResult::Outcome::notNeeded);
  EXPECT_EQ(storeRevision(), revision);
}

// An etcd that refuses the copy's transactions stops the upgrade after the fence; the
// pool is served by nobody, and a run once etcd takes them finishes the job, also after
// part of the copy was made by a run that broke off.
TEST_F(PoolUpgrade, AnUpgradeThatBrokeOffIsFinishedByTheNextRun) {
  writeEarlierPool();
  etcd.kill(0);
  etcd.restart(0, {"--max-txn-ops", "8"});
  ASSERT_TRUE(etcd.waitUntilAnswering(30));
  try {
    vorn::cluster::upgradeEarlierPool(client, poolName, now);
    FAIL() << "the copy was not refused";
  } catch (const vorn::cluster::StoreRefused& e) {
    EXPECT_NE(std::string(e.what()).find("too many operations"), std::string::npos) << e.what();
  }
  const std::optional<vorn::cluster::SharedSettings> fenced = vorn::cluster::settingsOfValue(valueOf(layout.settingsKey()));
  ASSERT_TRUE(fenced.has_value());
  EXPECT_EQ(fenced->status, vorn::cluster::PoolStatus::migrating) << "no server of this version serves it";
  EXPECT_EQ(vorn::cluster::settingsOfValue(valueOf(legacy.settingsKey()))->tokenCount, 0);

  etcd.kill(0);
  etcd.restart(0);
  ASSERT_TRUE(etcd.waitUntilAnswering(30));
  // Part of the copy made, as by a run that broke off after some batches: the first
  // leases in other slots than the upgrade would give them, and one with an older text.
  std::vector<vorn::TokenLease> part(granted.begin() + 70, granted.end());
  part.front().expiresAt = now + 60;
  const vorn::cluster::RangeReply fencedKey = client.range(layout.settingsKey(), "", {});
  ASSERT_EQ(fencedKey.kvs.size(), 1u);
  const std::int64_t fencedAt = fencedKey.kvs.front().modRevision;
  ASSERT_TRUE(vorn::cluster::fillFencedPool(client, layout, fencedAt, part, "upgrade"));

  const UpgradeResult result = vorn::cluster::upgradeEarlierPool(client, poolName, now);
  ASSERT_EQ(result.outcome, UpgradeResult::Outcome::carried) << result.why;
  const vorn::cluster::PoolContents contents = vorn::cluster::readPoolContents(client, layout);
  ASSERT_EQ(contents.entries.size(), static_cast<std::size_t>(liveCount));
  ASSERT_EQ(contents.slots.size(), static_cast<std::size_t>(liveCount));
  std::set<std::int64_t> slots;
  for (const auto& [key, stored] : contents.entries) {
    ASSERT_TRUE(stored.entry.has_value()) << key;
    EXPECT_TRUE(slots.insert(stored.entry->slot).second) << "slot " << stored.entry->slot << " held twice";
    EXPECT_EQ(contents.slots.at(stored.entry->slot).value, vorn::cluster::hexOfTokenId(stored.entry->lease.tokenId));
    EXPECT_EQ(stored.entry->lease.expiresAt, now + 3600) << stored.entry->lease.tokenId << " kept an old text";
  }
  EXPECT_EQ(*slots.rbegin(), liveCount - 1);
  EXPECT_EQ(valueOf(legacy.upgradeKey()), "done");
}

}  // namespace
