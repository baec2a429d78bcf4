// The ledger of a server that serves a shared pool (cluster/shared_pool.h): the pool in
// etcd plans, commits and confirms every change; this keeps the serving server's Data in
// step with the pool's settings, and tells the observer of the changes this server made,
// the run-out leases it deleted included.
//
// The settings of this server alone (port, address) stay in its own record, with the
// local leases it had when it joined the pool, untouched; a change of the pool's
// settings rewrites that record too. Nothing is saved on this server's disk otherwise,
// so there is no failing save to tell and no commit statistics.
//
// A change that cannot be confirmed throws StoreUnreachable or StoreRefused
// (etcd_transport.h), as SharedPool's operations do.
//
// The seat policy is the pool's, kept in etcd for all its servers: applyPolicy stores
// it there (throwing as the operations do), and every server judges by it.
//
// Threads: as state/ledger.h. The pool's own threads tell settings and expiries.
#pragma once

#include <string>
#include <vector>

#include "cluster/shared_pool.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "state/ledger.h"

namespace vorn::cluster {

class PoolLedger final : public Ledger, private SharedPool::Listener {
 public:
  // A ledger over `pool` (not owned; it must outlive the ledger), already loaded. The
  // pool size, date value and required application version of `data` follow the pool's
  // settings from now on; its record keeps `local`, the leases of the local state.
  PoolLedger(Data& data, LeaseList local, SharedPool& pool);
  // Stops following the pool.
  ~PoolLedger() override;

  // Starts following the pool too.
  void observe(LeaseEvents& observer) override EXCLUDES(mutex_);
  GrantDecision grant(const TokenLease& request) override EXCLUDES(mutex_);
  bool renew(const std::string& tokenId, std::int64_t issuedAt, std::int64_t expiresAt) override;
  bool giveBack(const std::string& tokenId, std::int64_t issuedAt) override EXCLUDES(mutex_);
  std::size_t release(const std::string& tokenId) override EXCLUDES(mutex_);
  int purgeExpired() override;
  bool changeSettings(const std::function<void(Data&)>& change) override EXCLUDES(mutex_);
  GrantTerms grantTerms() const override EXCLUDES(mutex_);
  void applyPolicy(std::shared_ptr<const policy::SeatRules> rules) override;
  PolicyInForce policyInForce() override EXCLUDES(mutex_);
  bool acceptsGrantsOf(const std::string& serverId) const override EXCLUDES(mutex_);
  void read(bool purgeFirst, const std::function<void(const LeaseList&)>& reader) override
      EXCLUDES(mutex_);
  std::optional<std::int64_t> savingFailedSince() const override { return std::nullopt; }
  CommitStatistics statistics() const override { return {}; }

 private:
  void takeSettingsLocked(const SharedSettings& settings) REQUIRES(mutex_);
  void tellGrantLocked(const TokenLease& request, const GrantOutcome& outcome) REQUIRES(mutex_);
  void settingsChanged(const SharedSettings& settings) override EXCLUDES(mutex_);
  void leaseExpired(const TokenLease& lease) override EXCLUDES(mutex_);

  Data& data_;
  SharedPool& pool_;
  bool following_ = false;  // set once, by observe

  mutable platform::Mutex mutex_;
  // State below is protected by mutex_, the settings of data_ among it.
  LeaseEvents* observer_ GUARDED_BY(mutex_) = nullptr;
  std::vector<std::string> acceptedServerIds_ GUARDED_BY(mutex_);
  const LeaseList localLeases_;
};

}  // namespace vorn::cluster
