#include "tools/vornctl/migrate.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "cluster/etcd_client.h"
#include "cluster/pool_filling.h"
#include "cluster/pool_layout.h"
#include "cluster/pool_upgrade.h"
#include "cluster/shared_settings.h"
#include "cluster/store_choice.h"
#include "log/visible_text.h"
#include "platform/clock.h"
#include "platform/network.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "state/local_ledger.h"
#include "tokens/grant_text.h"
#include "tokens/token_table.h"
#include "tools/vornctl/run.h"
#include "tools/vornctl/vornctl_texts.h"

namespace vornctl {
namespace {

using vorn::cluster::PoolStatus;

// How long one etcd member may take to answer one request of the migration.
constexpr std::chrono::milliseconds memberTimeout{5000};

// How far a migration got, for what it says when it breaks off.
struct Progress {
  std::string poolName;
  // The pool is fenced by this migration and not yet given back: "migrating" while
  // filled, "moved" while copied out.
  std::optional<PoolStatus> fencedAs;
  // The upgrade from the earlier layout runs; it may break off after fencing the pool.
  bool upgrading = false;
};

std::string leasesText(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " lease" : " leases");
}

std::string poolText(const std::string& poolName) { return "the pool " + vorn::visibleText(poolName); }

// The leases that have not run out, one per identifier (the last in table order, as a
// grant replaces the earlier ones), by grant time.
std::vector<vorn::TokenLease> liveLeases(const std::vector<vorn::TokenLease>& leases, std::int64_t now) {
  std::map<std::string, vorn::TokenLease> byId;
  for (const vorn::TokenLease& lease : leases) {
    if (!lease.isExpiredAt(now)) byId[lease.tokenId] = lease;
  }
  std::vector<vorn::TokenLease> live;
  for (auto& [id, lease] : byId) live.push_back(std::move(lease));
  std::stable_sort(live.begin(), live.end(), [](const vorn::TokenLease& a, const vorn::TokenLease& b) {
    return a.issuedAt < b.issuedAt;
  });
  return live;
}

void addOnce(std::vector<std::string>& ids, const std::string& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

int saveFailed(Data& data, std::ostream& err) {
  err << "vornctl: " << saveFailedText << ": " << vorn::visibleText(data.store().lastError()) << '\n';
  return exitFailed;
}

// Carries a pool that the servers of the earlier version kept into the slot layout, and
// says so. False when it could not finish.
bool upgradeFirst(const vorn::cluster::EtcdClient& client, const std::string& poolName, std::int64_t now,
                  Progress& progress, bool& carried, std::ostream& out, std::ostream& err) {
  progress.upgrading = true;
  const vorn::cluster::UpgradeResult upgrade = vorn::cluster::upgradeEarlierPool(client, poolName, now);
  progress.upgrading = false;
  carried = upgrade.outcome == vorn::cluster::UpgradeResult::Outcome::carried;
  if (upgrade.outcome == vorn::cluster::UpgradeResult::Outcome::unfinished) {
    err << "vornctl: " << vorn::visibleText(upgrade.why) << ". Run vornctl migrate again.\n";
    return false;
  }
  if (carried) {
    out << "Carried " << leasesText(upgrade.leases) << " of " << poolText(poolName)
        << " into the new layout; the servers of the earlier version lend nothing from it now.\n";
  }
  return true;
}

// The settings key moved under the migration: someone else changed the pool.
int changedMeanwhile(const std::string& poolName, std::ostream& err) {
  err << "vornctl: " << poolText(poolName)
      << " was changed by someone else during the migration (another vornctl migrate?). Run "
         "vornctl migrate again.\n";
  return exitFailed;
}

int intoSharedPool(Data& data, const vorn::cluster::SharedStoreChoice& choice, Progress& progress,
                   std::ostream& out, std::ostream& err) {
  const std::string& poolName = choice.poolName;
  const vorn::cluster::EtcdClient client(choice.connection, memberTimeout);
  const vorn::cluster::PoolLayout layout(poolName);
  const std::int64_t now = platform::currentTime();
  bool carried = false;
  if (!upgradeFirst(client, poolName, now, progress, carried, out, err)) return exitFailed;
  // The pool was its earlier servers' and holds their leases: this server's own record
  // stays as it is.
  if (carried) return exitDone;

  const vorn::cluster::PoolContents contents = vorn::cluster::readPoolContents(client, layout);
  if (contents.hasSettingsKey && !contents.settings) {
    err << "vornctl: the settings of " << poolText(poolName) << " in etcd cannot be read.\n";
    return exitFailed;
  }
  const std::string ownId = vorn::serverIdentifierFor(platform::hostName(), data.storeName);
  // Marks the entries this server's migration writes, so that a rerun tells them from
  // another's.
  const std::string writer = "migrate:" + ownId;
  const PoolStatus status = contents.settings ? contents.settings->status : PoolStatus::serving;
  std::size_t held = 0;
  for (const vorn::cluster::PoolEntry& entry : contents.liveEntries(now)) {
    // A moved pool's leases went with the migration that moved it, into a state that
    // brings them back now; a pool being filled holds this server's own earlier copies.
    if (status == PoolStatus::serving || (status == PoolStatus::migrating && entry.writer != writer)) ++held;
  }
  if (held > 0) {
    err << "vornctl: " << poolText(poolName) << " holds " << leasesText(held)
        << (status == PoolStatus::migrating ? " of another migration" : " already")
        << "; migrate moves a server's leases into a pool that holds none.\n";
    return exitFailed;
  }
  const std::vector<vorn::TokenLease> moving = liveLeases(data.takeLoadedLeases().toVector(), now);

  // Fenced first: while the leases move, no server of the pool lends from it, and none
  // acknowledges a renewal of a moving lease that the copy would then drop.
  std::int64_t fencedAt = contents.settingsModRevision;
  if (status != PoolStatus::migrating) {
    vorn::cluster::SharedSettings fenced = contents.settings.value_or(vorn::cluster::SharedSettings{});
    fenced.status = PoolStatus::migrating;
    const vorn::cluster::TxnReply reply =
        client.transaction({vorn::cluster::Compare::unchangedSince(layout.settingsKey(), fencedAt)},
                           {vorn::cluster::TxnOperation::put(layout.settingsKey(), settingsValue(fenced))}, {});
    if (!reply.succeeded) return changedMeanwhile(poolName, err);
    fencedAt = reply.revision;
  }
  progress.fencedAs = PoolStatus::migrating;
  if (!vorn::cluster::fillFencedPool(client, layout, fencedAt, moving, writer)) {
    return changedMeanwhile(poolName, err);
  }

  vorn::cluster::SharedSettings settings;
  settings.tokenCount = data.tokenCount;
  settings.dateValue = data.dateValue;
  settings.requiredAppVersion = data.requiredAppVersion;
  if (contents.settings) settings.acceptedServerIds = contents.settings->acceptedServerIds;
  // The grants this server made, and those it accepted from a pool it was copied from.
  addOnce(settings.acceptedServerIds, ownId);
  for (const std::string& id : vorn::acceptedServerIdsOf(data)) {
    if (id != vorn::TokenTable::poolIdentifierFor(poolName)) addOnce(settings.acceptedServerIds, id);
  }
  settings.status = PoolStatus::serving;
  if (!client
           .transaction({vorn::cluster::Compare::unchangedSince(layout.settingsKey(), fencedAt)},
                        {vorn::cluster::TxnOperation::put(layout.settingsKey(), settingsValue(settings))}, {})
           .succeeded) {
    return changedMeanwhile(poolName, err);
  }
  progress.fencedAs.reset();
  // The leases live in the pool now: were they kept here too, a return to the local
  // store would lend their tokens a second time.
  if (!data.saveState(vorn::LeaseList())) return saveFailed(data, err);
  out << "Moved " << leasesText(moving.size()) << ", the pool size " << data.tokenCount
      << ", the date and the required application version into the shared pool "
      << vorn::visibleText(poolName) << ". Its servers renew the grants this server made (identifier "
      << vorn::visibleText(ownId) << ").\n";
  return exitDone;
}

int outOfSharedPool(Data& data, Progress& progress, std::ostream& out, std::ostream& err) {
  vorn::cluster::SharedStoreChoice named;
  std::string error;
  if (data.settings.value(vorn::cluster::storePoolSetting).empty()) {
    err << "vornctl: this server's pool is its own and it names no shared pool to copy from "
           "(vornctl set store etcd URLS --pool NAME names one).\n";
    return exitFailed;
  }
  if (!vorn::cluster::namedSharedPoolOf(data, named, error)) {
    err << "vornctl: " << vorn::visibleText(error) << '\n';
    return exitFailed;
  }
  const std::string& poolName = named.poolName;
  progress.poolName = poolName;
  const std::int64_t now = platform::currentTime();
  const std::vector<vorn::TokenLease> own = liveLeases(data.takeLoadedLeases().toVector(), now);
  if (!own.empty()) {
    err << "vornctl: this server's own state holds " << leasesText(own.size())
        << "; migrate copies a shared pool only into a state that holds none.\n";
    return exitFailed;
  }
  const vorn::cluster::EtcdClient client(named.connection, memberTimeout);
  const vorn::cluster::PoolLayout layout(poolName);
  bool carried = false;
  if (!upgradeFirst(client, poolName, now, progress, carried, out, err)) return exitFailed;
  vorn::cluster::PoolContents contents = vorn::cluster::readPoolContents(client, layout);
  if (!contents.settings) {
    err << "vornctl: " << poolText(poolName)
        << (contents.hasSettingsKey ? " has settings in etcd that cannot be read"
                                    : " has never been set up")
        << "; nothing to copy.\n";
    return exitFailed;
  }
  if (contents.settings->status == PoolStatus::migrating) {
    err << "vornctl: " << poolText(poolName)
        << " is being filled by a vornctl migrate that has not finished; run that one again first.\n";
    return exitFailed;
  }
  // Fenced first: from here on no server of the pool lends or renews from it, so the
  // copy is the only place its leases live on.
  std::optional<std::int64_t> fencedAt;
  if (contents.settings->status == PoolStatus::serving) {
    vorn::cluster::SharedSettings moved = *contents.settings;
    moved.status = PoolStatus::moved;
    const vorn::cluster::TxnReply reply = client.transaction(
        {vorn::cluster::Compare::unchangedSince(layout.settingsKey(), contents.settingsModRevision)},
        {vorn::cluster::TxnOperation::put(layout.settingsKey(), settingsValue(moved))}, {});
    if (!reply.succeeded) return changedMeanwhile(poolName, err);
    fencedAt = reply.revision;
    progress.fencedAs = PoolStatus::moved;
    contents = vorn::cluster::readPoolContents(client, layout);
  }
  std::vector<vorn::TokenLease> leases;
  for (const vorn::cluster::PoolEntry& entry : contents.liveEntries(now)) leases.push_back(entry.lease);
  const std::vector<vorn::TokenLease> copied = liveLeases(leases, now);
  data.tokenCount = contents.settings->tokenCount;
  data.dateValue = contents.settings->dateValue;
  data.requiredAppVersion = contents.settings->requiredAppVersion;
  std::vector<std::string> accepted = contents.settings->acceptedServerIds;
  addOnce(accepted, vorn::TokenTable::poolIdentifierFor(poolName));
  vorn::setAcceptedServerIds(data, accepted);
  if (!data.saveSettings() || !data.saveState(vorn::LeaseList(copied))) {
    saveFailed(data, err);
    if (fencedAt) {
      vorn::cluster::SharedSettings serving = *contents.settings;
      serving.status = PoolStatus::serving;
      if (client
              .transaction({vorn::cluster::Compare::unchangedSince(layout.settingsKey(), *fencedAt)},
                           {vorn::cluster::TxnOperation::put(layout.settingsKey(), settingsValue(serving))}, {})
              .succeeded) {
        progress.fencedAs.reset();
        err << "vornctl: nothing was copied; " << poolText(poolName) << " is served by its servers again.\n";
      }
    }
    return exitFailed;
  }
  progress.fencedAs.reset();
  out << "Copied " << leasesText(copied.size()) << ", the pool size " << data.tokenCount
      << ", the date and the required application version from the shared pool "
      << vorn::visibleText(poolName)
      << " into this server's own state, which renews the pool's grants. The pool is marked moved: "
         "its servers lend and renew nothing from it any more.\n";
  return exitDone;
}

// What a migration that broke off leaves behind, and how to finish it.
void tellFenced(const Progress& progress, std::ostream& err) {
  if (progress.upgrading) {
    err << "vornctl: the carrying of " << poolText(progress.poolName)
        << " into the new layout may have stopped part-way (the servers of the earlier version "
           "then lend nothing from it, and those of this version serve it only once it is done). "
           "Run vornctl migrate again to finish it.\n";
  }
  if (!progress.fencedAs) return;
  if (*progress.fencedAs == PoolStatus::migrating) {
    err << "vornctl: " << poolText(progress.poolName)
        << " is left fenced, half filled: its servers answer nothing of it, and this server's own "
           "record still holds its leases. Run vornctl migrate again to finish the move (or vornctl "
           "set store local to go on with the own state; the pool then stays fenced until a "
           "migrate into it finishes).\n";
  } else {
    err << "vornctl: " << poolText(progress.poolName)
        << " is left marked moved: its servers lend and renew nothing from it. Run vornctl migrate "
           "again to finish the copy.\n";
  }
}

}  // namespace

int migrate(Data& data, std::ostream& out, std::ostream& err) {
  std::string error;
  const std::optional<vorn::cluster::SharedStoreChoice> choice =
      vorn::cluster::sharedStoreChoiceOf(data, error);
  if (!error.empty()) {
    err << "vornctl: " << vorn::visibleText(error) << '\n';
    return exitFailed;
  }
  Progress progress;
  if (choice) progress.poolName = choice->poolName;
  try {
    return choice ? intoSharedPool(data, *choice, progress, out, err) : outOfSharedPool(data, progress, out, err);
  } catch (const vorn::cluster::StoreUnreachable& e) {
    err << "vornctl: etcd cannot be reached: " << vorn::visibleText(e.what()) << '\n';
  } catch (const vorn::cluster::StoreRefused& e) {
    err << "vornctl: " << vorn::visibleText(e.what()) << '\n';
  }
  tellFenced(progress, err);
  return exitFailed;
}

}  // namespace vornctl
