#include "tools/vornctl/migrate.h"

#include <algorithm>
#include <map>

#include "cluster/shared_pool.h"
#include "cluster/store_choice.h"
#include "log/visible_text.h"
#include "platform/clock.h"
#include "platform/network.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "tokens/grant_text.h"
#include "tokens/token_table.h"
#include "tools/vornctl/run.h"
#include "tools/vornctl/vornctl_texts.h"

namespace vornctl {
namespace {

std::string leasesText(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " lease" : " leases");
}

// The leases that have not run out, one per identifier (the last in table order, as a
// grant replaces the earlier ones).
std::vector<vorn::TokenLease> liveLeases(const std::vector<vorn::TokenLease>& leases) {
  const std::int64_t now = platform::currentTime();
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

int intoSharedPool(Data& data, const vorn::cluster::SharedStoreChoice& choice, std::ostream& out,
                   std::ostream& err) {
  vorn::cluster::SharedPool pool(choice.connection, choice.poolName);
  const vorn::cluster::PoolState state = pool.load();
  if (const std::size_t held = liveLeases(state.leases).size(); held > 0) {
    err << "vornctl: the shared pool " << vorn::visibleText(choice.poolName) << " holds " << leasesText(held)
        << " already; migrate moves a server's leases into a pool that holds none.\n";
    return exitFailed;
  }
  const std::vector<vorn::TokenLease> moving = liveLeases(data.takeLoadedLeases().toVector());
  const std::string ownId = vorn::serverIdentifierFor(platform::hostName(), data.storeName);

  vorn::cluster::PoolChange change;
  vorn::cluster::SharedSettings settings;
  settings.tokenCount = data.tokenCount;
  settings.dateValue = data.dateValue;
  settings.requiredAppVersion = data.requiredAppVersion;
  if (state.settings) settings.acceptedServerIds = state.settings->acceptedServerIds;
  // The grants this server made, and those it accepted from a pool it was copied from.
  addOnce(settings.acceptedServerIds, ownId);
  for (const std::string& id : vorn::TokenTable::acceptedServerIdsOf(data)) {
    if (id != vorn::TokenTable::poolIdentifierFor(choice.poolName)) addOnce(settings.acceptedServerIds, id);
  }
  change.settings = settings;
  change.puts = moving;
  // What ran out in the pool goes with this change.
  for (const vorn::TokenLease& lease : state.leases) {
    const bool replaced = std::any_of(moving.begin(), moving.end(), [&](const vorn::TokenLease& m) {
      return m.tokenId == lease.tokenId;
    });
    if (!replaced) change.deletedTokenIds.push_back(lease.tokenId);
  }
  if (!pool.commit(state.revision, change).committed) {
    err << "vornctl: the shared pool " << vorn::visibleText(choice.poolName)
        << " changed while it was being filled; nothing was moved. Run migrate again.\n";
    return exitFailed;
  }
  // The leases live in the pool now: were they kept here too, a return to the local
  // store would lend their tokens a second time.
  if (!data.saveState(vorn::LeaseList())) return saveFailed(data, err);
  out << "Moved " << leasesText(moving.size()) << ", the pool size " << data.tokenCount
      << ", the date and the required application version into the shared pool "
      << vorn::visibleText(choice.poolName)
      << ". Its servers renew the grants this server made (identifier " << vorn::visibleText(ownId)
      << ").\n";
  return exitDone;
}

int outOfSharedPool(Data& data, std::ostream& out, std::ostream& err) {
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
  const std::vector<vorn::TokenLease> own = liveLeases(data.takeLoadedLeases().toVector());
  if (!own.empty()) {
    err << "vornctl: this server's own state holds " << leasesText(own.size())
        << "; migrate copies a shared pool only into a state that holds none.\n";
    return exitFailed;
  }
  const std::string& poolName = named.poolName;
  vorn::cluster::SharedPool pool(named.connection, poolName);
  const vorn::cluster::PoolState state = pool.load();
  if (!state.settings) {
    err << "vornctl: the shared pool " << vorn::visibleText(poolName) << " has never been set up; nothing to copy.\n";
    return exitFailed;
  }
  const std::vector<vorn::TokenLease> copied = liveLeases(state.leases);
  data.tokenCount = state.settings->tokenCount;
  data.dateValue = state.settings->dateValue;
  data.requiredAppVersion = state.settings->requiredAppVersion;
  std::vector<std::string> accepted = state.settings->acceptedServerIds;
  addOnce(accepted, vorn::TokenTable::poolIdentifierFor(poolName));
  vorn::TokenTable::setAcceptedServerIds(data, accepted);
  if (!data.saveSettings() || !data.saveState(vorn::LeaseList(copied))) return saveFailed(data, err);
  out << "Copied " << leasesText(copied.size()) << ", the pool size " << data.tokenCount
      << ", the date and the required application version from the shared pool "
      << vorn::visibleText(poolName)
      << " into this server's own state, which renews the pool's grants. The pool keeps them "
         "too: stop its servers before this one serves them.\n";
  return exitDone;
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
  try {
    return choice ? intoSharedPool(data, *choice, out, err) : outOfSharedPool(data, out, err);
  } catch (const vorn::cluster::StoreUnreachable& e) {
    err << "vornctl: the shared pool cannot be read from etcd: " << vorn::visibleText(e.what()) << '\n';
    return exitFailed;
  } catch (const vorn::cluster::StoreRefused& e) {
    err << "vornctl: the shared pool cannot be read from etcd: " << vorn::visibleText(e.what()) << '\n';
    return exitFailed;
  }
}

}  // namespace vornctl
