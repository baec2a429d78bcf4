#include "cluster/pool_upgrade.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "cluster/legacy_layout.h"
#include "cluster/pool_filling.h"
#include "cluster/pool_layout.h"
#include "cluster/shared_settings.h"

namespace vorn::cluster {
namespace {

constexpr char carrying[] = "carrying";
constexpr char done[] = "done";
constexpr char upgradeWriter[] = "upgrade";
// How often the upgrade starts over after someone else changed the pool under it (a
// second server upgrading at the same time, an earlier server's last change).
constexpr int upgradeAttempts = 5;

// The pool as the earlier layout holds it.
struct EarlierPool {
  std::optional<KeyValue> settings;
  std::int64_t revisionModRevision = 0;  // 0: the revision key is absent
  std::optional<KeyValue> upgrade;
  std::vector<TokenLease> liveLeases;    // by grant time
};

EarlierPool readEarlierPool(const EtcdClient& client, const LegacyPoolLayout& layout, std::int64_t now) {
  const RangeReply reply = client.rangePrefix(layout.prefix());
  EarlierPool pool;
  for (const KeyValue& kv : reply.kvs) {
    if (kv.key == layout.settingsKey()) {
      pool.settings = kv;
    } else if (kv.key == layout.revisionKey()) {
      pool.revisionModRevision = kv.modRevision;
    } else if (kv.key == layout.upgradeKey()) {
      pool.upgrade = kv;
    } else if (layout.tokenIdOfKey(kv.key)) {
      std::optional<TokenLease> lease = leaseOfValue(kv.value);
      if (lease && !lease->isExpiredAt(now)) pool.liveLeases.push_back(std::move(*lease));
    }
  }
  std::stable_sort(pool.liveLeases.begin(), pool.liveLeases.end(),
                   [](const TokenLease& a, const TokenLease& b) { return a.issuedAt < b.issuedAt; });
  return pool;
}

UpgradeResult unfinished(std::string why) {
  UpgradeResult result;
  result.outcome = UpgradeResult::Outcome::unfinished;
  result.why = std::move(why);
  return result;
}

// Step 1: fences the earlier servers and makes the fenced settings of the slot layout.
// False when the pool changed since it was read.
bool fence(const EtcdClient& client, const LegacyPoolLayout& legacy, const PoolLayout& layout,
           const EarlierPool& earlier, const SharedSettings& settings) {
  SharedSettings lendingNothing = settings;
  lendingNothing.tokenCount = 0;
  lendingNothing.status = PoolStatus::serving;
  SharedSettings fenced = settings;
  fenced.status = PoolStatus::migrating;
  return client
      .transaction({Compare::unchangedSince(legacy.revisionKey(), earlier.revisionModRevision),
                    Compare::absent(legacy.upgradeKey()), Compare::absent(layout.settingsKey())},
                   {TxnOperation::put(legacy.settingsKey(), settingsValue(lendingNothing)),
                    TxnOperation::put(legacy.revisionKey(), ""),
                    TxnOperation::put(legacy.upgradeKey(), carrying),
                    TxnOperation::put(layout.settingsKey(), settingsValue(fenced))},
                   {})
      .succeeded;
}

}  // namespace

UpgradeResult upgradeEarlierPool(const EtcdClient& client, const std::string& poolName, std::int64_t now) {
  const PoolLayout layout(poolName);
  const LegacyPoolLayout legacy(poolName);
  for (int attempt = 0; attempt < upgradeAttempts; ++attempt) {
    // The common case, a pool in the slot layout, costs this one read.
    const RangeReply current = client.range(layout.settingsKey(), "", {});
    std::optional<SharedSettings> settings;
    if (!current.kvs.empty()) {
      settings = settingsOfValue(current.kvs.front().value);
      if (!settings || settings->status != PoolStatus::migrating) return {};
    }
    const EarlierPool earlier = readEarlierPool(client, legacy, now);
    if (!earlier.settings) return {};
    if (!settings) {
      if (earlier.upgrade) {
        // Done, or the slot layout's settings were removed by hand while carrying: either
        // way not this upgrade's to redo.
        return {};
      }
      const std::optional<SharedSettings> earlierSettings = settingsOfValue(earlier.settings->value);
      if (!earlierSettings) {
        return unfinished("the settings of the pool " + poolName + " in the earlier layout cannot be read");
      }
      fence(client, legacy, layout, earlier, *earlierSettings);
      continue;  // read again: the fenced settings, or whoever changed the pool meanwhile
    }
    // Fenced as "migrating": by this upgrade only if the upgrade key says so; otherwise
    // it is a vornctl migrate's filling, not ours to finish.
    if (!earlier.upgrade || earlier.upgrade->value != carrying) return {};
    const std::int64_t settingsModRevision = current.kvs.front().modRevision;
    if (!fillFencedPool(client, layout, settingsModRevision, earlier.liveLeases, upgradeWriter)) continue;
    SharedSettings serving = *settings;
    serving.status = PoolStatus::serving;
    const bool flipped =
        client
            .transaction({Compare::unchangedSince(layout.settingsKey(), settingsModRevision),
                          Compare::unchangedSince(legacy.upgradeKey(), earlier.upgrade->modRevision)},
                         {TxnOperation::put(layout.settingsKey(), settingsValue(serving)),
                          TxnOperation::put(legacy.upgradeKey(), done)},
                         {})
            .succeeded;
    if (!flipped) continue;
    UpgradeResult result;
    result.outcome = UpgradeResult::Outcome::carried;
    result.leases = earlier.liveLeases.size();
    return result;
  }
  return unfinished("the pool " + poolName + " kept changing while it was carried into the new layout");
}

}  // namespace vorn::cluster
