// The token table: what the protocol asks of the pool. It decodes the renewal texts,
// encodes the grants, counts what happened, and passes every lease event on to whoever
// keeps the history; which tokens are out, and the rules of the pool, are its ledger's
// (state/ledger.h): the server's own state on disk, or a shared pool in etcd that
// several servers serve (cluster/pool_ledger.h). The free tokens are the pool size
// minus the leases.
//
// Saving. No grant or renewal returns before its ledger has kept it, or failed to: on
// disk, a failed save still lets the operation return (the clients' work depends on
// their tokens) and savingFailedSince() tells since when. A shared pool's change that
// cannot be confirmed throws cluster::StoreUnreachable (or StoreRefused), so that the
// request goes unanswered and the client tries another server.
//
// Grants carry the server's identifier (a shared pool's is the pool's, the same on
// every server); renewals of grants that the ledger accepts from elsewhere (leases moved
// in from another pool or server) are kept too.
//
// Threads: every public operation may be called from any thread; none may be called
// while the caller is inside a `read` callback of the same table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "state/lease_events.h"
#include "state/lease_list.h"
#include "state/ledger.h"
#include "state/token_lease.h"

class Data;

namespace vorn::cluster {
class SharedPool;
}  // namespace vorn::cluster

namespace vorn {

// How many times each thing happened to the table since it was built.
struct TableCounters {
  std::uint64_t grants = 0;
  std::uint64_t refusedPoolFull = 0;
  std::uint64_t refusedByPolicy = 0;
  // The policy's refusals by the refusing rule's name (`MAX 5 HOST_GROUP lab (line 6)`),
  // since the start: a rule of an earlier policy keeps its count.
  std::map<std::string, std::uint64_t> refusedByRule;
  std::uint64_t renewalsMatched = 0;
  std::uint64_t renewalsUnmatched = 0;  // renewal texts that named no lease
  std::uint64_t returns = 0;            // leases ended by their client
  std::uint64_t expiries = 0;           // leases removed because they ran out
  std::uint64_t releases = 0;           // leases ended by the operator
};

class TokenTable : private LeaseEvents {
 public:
  // A table of the server's own state, starting with `stored`, in table order: the
  // leases of the stored state (Data::takeLoadedLeases), and the seat policy stored
  // beside them. `data` is not owned and must outlive the table; its pool size and
  // store are used while the table is in use.
  TokenTable(Data& data, LeaseList stored);

  // A table that is this server's view of the shared pool `pool` (not owned; it must
  // outlive the table), already loaded, and followed from then on. The pool size, date
  // value and required application version of `data` follow the pool's settings; its
  // record keeps `local`, the leases of the local state, untouched.
  TokenTable(Data& data, LeaseList local, cluster::SharedPool& pool);
  ~TokenTable() override;

  TokenTable(const TokenTable&) = delete;
  TokenTable& operator=(const TokenTable&) = delete;

  // Grants a token to `lease`, replacing every earlier lease of its identifier.
  // Returns true with the encoded grant text in `grant`, or false (pool full) with
  // `grant` empty. Every change is kept before it returns, the removal of the earlier
  // leases of a refused client included.
  bool acquireToken(const TokenLease& lease, std::string& grant) EXCLUDES(mutex_);

  // Extends the lease that the encoded renewal text names to 900 seconds from now and
  // keeps it. Returns true when a lease was extended. Throws std::invalid_argument or
  // std::out_of_range when the grant time field holds no number or one out of range;
  // nothing changes then.
  bool renewLease(const std::string& encodedRenewal) EXCLUDES(mutex_);

  // Ends the lease that the encoded renewal text names (a client handing its token
  // back) and keeps that. Returns true when a lease ended; a text that names no lease,
  // or one that ran out, changes nothing. Throws as renewLease does.
  bool returnLease(const std::string& encodedRenewal) EXCLUDES(mutex_);

  // Removes every run-out lease. Returns the number of leases left. Never saves: a
  // lease that ran out is gone from a loaded record too.
  int purgeExpired();

  // Removes every lease of `tokenIdText` (cut as identifiers are when a lease is made),
  // and keeps that. Returns the number removed.
  std::size_t release(const std::string& tokenIdText);

  // Writes the whole state: the settings of `data` and the leases, as a new record with
  // an empty journal after it. Returns false when it could not be written or flushed.
  bool saveState();

  // Changes the settings of `data` while the server runs: calls `change` while no grant
  // can see half of it, then saves the whole state. Returns false when the save failed
  // (the change stays in effect). Once the table is built, the pool size, the date
  // value and the required application version change only through here.
  bool changeSettings(const std::function<void(Data&)>& change);

  // The settings a grant depends on, as they are now.
  GrantTerms grantTerms() const;

  // Judges every grant from now on by `rules` (checked and stored by the caller); the
  // leases out stay. Only a table of the server's own state keeps a policy.
  void applyPolicy(std::shared_ptr<const policy::SeatRules> rules);
  PolicyInForce policyInForce();

  // Calls `reader` with the leases in table order while the table is held still,
  // after a purge when `purgeFirst` is set. The settings of `data` do not change
  // meanwhile. The reader must not call back into the table.
  void read(bool purgeFirst, const std::function<void(const LeaseList&)>& reader);

  // Tells `events` (not owned; nothing to stop telling) of every lease that begins and
  // ends from now on. Set it before serving and clear it before `events` goes.
  void setEvents(LeaseEvents* events) EXCLUDES(mutex_);
  // Tells the events of a grant refused before it reached the table: `request` asked
  // for an application version the settings do not accept.
  void refusedForVersion(const TokenLease& request) EXCLUDES(mutex_);

  // The second since which no save has succeeded, or nothing while saving works.
  std::optional<std::int64_t> savingFailedSince() const;
  CommitStatistics statistics() const;
  TableCounters counters() const EXCLUDES(mutex_);

  // The server's own 8-character identifier, the same across restarts of one
  // installation (formed from the host name and the record's name); for a shared
  // pool, the pool's, the same on every server.
  const std::string& serverIdentifier() const { return serverId_; }

  // The shared pool this table is a view of, or null for a table of its own.
  const cluster::SharedPool* sharedPool() const { return shared_; }

  // The identifier that the servers of the shared pool `poolName` carry in grants.
  static std::string poolIdentifierFor(const std::string& poolName);

 private:
  // The identifier and grant time that an encoded renewal text names, when it names a
  // lease of this server or of one the ledger accepts. Throws as renewLease does.
  bool decodeRenewal(const std::string& encodedRenewal, std::string& tokenId,
                     std::int64_t& issuedAt) const;

  // The ledger's events, counted and passed on.
  void granted(const TokenLease& lease, bool replacing) override EXCLUDES(mutex_);
  void ended(const TokenLease& lease, LeaseEnd how, std::int64_t at) override EXCLUDES(mutex_);
  void refused(const TokenLease& request, const Refusal& refusal, std::int64_t at) override
      EXCLUDES(mutex_);
  void poolChanged(std::int32_t tokens) override EXCLUDES(mutex_);

  const std::string serverId_;
  const cluster::SharedPool* const shared_ = nullptr;

  mutable platform::Mutex mutex_;
  TableCounters counters_ GUARDED_BY(mutex_);
  LeaseEvents* events_ GUARDED_BY(mutex_) = nullptr;

  // Last, so that it goes first: it tells this table of its changes until it is gone.
  const std::unique_ptr<Ledger> ledger_;
};

}  // namespace vorn
