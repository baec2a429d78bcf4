#include "cluster/pool_filling.h"

#include <set>
#include <utility>

namespace vorn::cluster {
namespace {

// How often a fill reads the pool again after a batch found a key changed, before it
// gives up: only another filler of the same fenced pool changes its keys.
constexpr int fillAttempts = 5;

// One change of the fill with the guards that keep it safe; never split across batches.
struct FillStep {
  std::vector<Compare> guards;
  std::vector<TxnOperation> operations;
};

struct FillPlan {
  // Made first: the leases that go (freeing the keys that the additions then find
  // absent, so that no batch names one key twice) and those that stay with a new text.
  std::vector<FillStep> changes;
  std::vector<FillStep> additions;
};

FillPlan planFill(const PoolContents& contents, const PoolLayout& layout,
                  const std::vector<TokenLease>& leases, const std::string& writer) {
  // The wanted leases by id key, in the order given (a later one of an identifier wins).
  std::map<std::string, TokenLease> wanted;
  std::vector<std::string> order;
  for (const TokenLease& lease : leases) {
    const std::string key = layout.idKey(lease.tokenId);
    if (wanted.find(key) == wanted.end()) order.push_back(key);
    wanted[key] = lease;
  }

  FillPlan plan;
  std::set<std::string> keptKeys;
  std::set<std::int64_t> held;     // the slots of the kept entries
  std::set<std::int64_t> removed;  // the slots removed with their entries
  for (const auto& [key, stored] : contents.entries) {
    const auto want = wanted.find(key);
    const std::optional<PoolEntry>& entry = stored.entry;
    const auto slot = entry ? contents.slots.find(entry->slot) : contents.slots.end();
    const bool slotIsItsOwn = slot != contents.slots.end() && layout.idKey(entry->lease.tokenId) == key &&
                              slot->second.value == hexOfTokenId(entry->lease.tokenId);
    if (want != wanted.end() && slotIsItsOwn) {
      keptKeys.insert(key);
      held.insert(entry->slot);
      if (leaseValue(entry->lease) != leaseValue(want->second)) {
        const PoolEntry renewed{want->second, entry->slot, writer, entry->seats};
        plan.changes.push_back({{Compare::unchangedSince(key, stored.modRevision)},
                                 {TxnOperation::put(key, entryValue(renewed))}});
      }
      continue;
    }
    FillStep removal{{Compare::unchangedSince(key, stored.modRevision)}, {TxnOperation::remove(key)}};
    if (slotIsItsOwn) {
      removal.guards.push_back(Compare::unchangedSince(slot->second.key, slot->second.modRevision));
      removal.operations.push_back(TxnOperation::remove(slot->second.key));
      removed.insert(entry->slot);
    }
    plan.changes.push_back(std::move(removal));
  }
  // Slots that no entry holds as its own: left over by a broken-off change.
  for (const auto& [number, kv] : contents.slots) {
    if (held.count(number) != 0 || removed.count(number) != 0) continue;
    plan.changes.push_back({{Compare::unchangedSince(kv.key, kv.modRevision)}, {TxnOperation::remove(kv.key)}});
  }

  std::int64_t next = 0;
  for (const std::string& key : order) {
    if (keptKeys.count(key) != 0) continue;
    while (held.count(next) != 0) ++next;
    const PoolEntry entry{wanted.at(key), next, writer, {}};
    const std::string slotKey = layout.slotKey(next);
    plan.additions.push_back({{Compare::absent(key), Compare::absent(slotKey)},
                         {TxnOperation::put(key, entryValue(entry)),
                          TxnOperation::put(slotKey, hexOfTokenId(entry.lease.tokenId))}});
    held.insert(next);
  }
  return plan;
}

// Makes `steps` in transactions of at most maxFillOperations operations and guards, each
// also guarded on the settings key. False when a guard failed.
bool runSteps(const EtcdClient& client, const std::string& settingsKey, std::int64_t settingsModRevision,
              const std::vector<FillStep>& steps) {
  std::size_t at = 0;
  while (at < steps.size()) {
    std::vector<Compare> guards{Compare::unchangedSince(settingsKey, settingsModRevision)};
    std::vector<TxnOperation> operations;
    while (at < steps.size() && guards.size() + steps[at].guards.size() <= maxFillOperations &&
           operations.size() + steps[at].operations.size() <= maxFillOperations) {
      guards.insert(guards.end(), steps[at].guards.begin(), steps[at].guards.end());
      operations.insert(operations.end(), steps[at].operations.begin(), steps[at].operations.end());
      ++at;
    }
    if (!client.transaction(guards, operations, {}).succeeded) return false;
  }
  return true;
}

}  // namespace

std::vector<PoolEntry> PoolContents::liveEntries(std::int64_t now) const {
  std::vector<PoolEntry> live;
  for (const auto& [key, stored] : entries) {
    if (stored.entry && !stored.entry->lease.isExpiredAt(now)) live.push_back(*stored.entry);
  }
  return live;
}

PoolContents readPoolContents(const EtcdClient& client, const PoolLayout& layout) {
  const RangeReply reply = client.rangePrefix(layout.prefix());
  PoolContents contents;
  contents.revision = reply.revision;
  for (const KeyValue& kv : reply.kvs) {
    if (kv.key == layout.settingsKey()) {
      contents.hasSettingsKey = true;
      contents.settingsModRevision = kv.modRevision;
      contents.settings = settingsOfValue(kv.value);
    } else if (const std::optional<std::int64_t> slot = layout.slotOfKey(kv.key)) {
      contents.slots[*slot] = kv;
    } else if (kv.key.rfind(layout.idsPrefix(), 0) == 0) {
      contents.entries[kv.key] = {entryOfValue(kv.value), kv.modRevision};
    }
  }
  return contents;
}

bool fillFencedPool(const EtcdClient& client, const PoolLayout& layout, std::int64_t settingsModRevision,
                    const std::vector<TokenLease>& leases, const std::string& writer) {
  for (int attempt = 0; attempt < fillAttempts; ++attempt) {
    const PoolContents contents = readPoolContents(client, layout);
    if (contents.settingsModRevision != settingsModRevision) return false;
    const FillPlan plan = planFill(contents, layout, leases, writer);
    if (plan.changes.empty() && plan.additions.empty()) return true;
    if (runSteps(client, layout.settingsKey(), settingsModRevision, plan.changes) &&
        runSteps(client, layout.settingsKey(), settingsModRevision, plan.additions)) {
      return true;
    }
  }
  return false;
}

}  // namespace vorn::cluster
