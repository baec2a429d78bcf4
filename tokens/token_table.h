// The token table: the leases of the pool, in table order, and the operations that
// change them (the grant, which lends a token, the renewal, which keeps a lent token
// alive, the purge of run-out leases and the operator's release). The table is the
// only record of which tokens are out: the free tokens are the pool size minus the
// leases.
//
// The table keeps what the stored state may hold: several leases of one identifier
// (read from an older record), and more leases than the pool has tokens (after the
// operator shrank the pool); a grant then removes the identifier's leases and is
// refused while the pool stays full.
//
// Saving. A change is made in memory under the table's mutex, and its journal entry
// queued; the mutex is then released and the change waits for a flush that covers it.
// One waiting thread at a time writes and flushes every entry queued so far for all
// waiting changes (group commit), so concurrent changes share one write and one flush,
// and the table is not held while the disk works. While saving works, no grant or
// renewal returns before the flush that covers it has returned. When a save fails, the
// operation still returns (the clients' work depends on their tokens); the failure is
// logged once when it starts and once when saving works again, savingFailedSince()
// tells since when, and the next save writes a whole new record instead of trusting the
// journal. A new record (snapshot) is also written when the journal outgrows the
// record, and by saveState.
//
// Shared pool. A table may instead be a server's view of a pool kept in etcd and served
// by several servers (cluster/shared_pool.h), which plans, commits and confirms every
// change; the table then keeps the counters and tells the events. A grant, renewal or
// return that cannot be confirmed throws cluster::StoreUnreachable, so that the request
// goes unanswered and the client tries another server. Each server tells the events of
// its own changes, the expiries it deleted included. Grants carry the pool's identifier,
// and renewals of the servers whose leases were moved into the pool are accepted too.
//
// Threads: every public operation may be called from any thread. Each takes the
// table's mutex once; none may be called while the caller is inside a `read` callback
// of the same table.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cluster/shared_pool.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "state/lease_list.h"
#include "state/token_lease.h"
#include "tokens/lease_events.h"

class Data;

namespace vorn {

// How the saves have gone, for the benchmarks and the operator.
struct CommitStatistics {
  std::uint64_t commits = 0;        // journal appends and snapshots written
  std::uint64_t changes = 0;        // changes they covered
  std::uint64_t snapshots = 0;
  std::uint64_t failures = 0;
  std::uint64_t totalMicroseconds = 0;  // the time all commits took together
  std::size_t journalBytes = 0;     // the journal's length now (its first entry estimated)
  std::int64_t lastSavedAt = 0;     // the second of the last save that worked; 0 before
  // How long the writes and flushes took, in buckets a quarter of a power of two wide:
  // bucket b holds the times below 2^(b/4) microseconds (and at least the bound of
  // bucket b - 1).
  static constexpr std::size_t timeBuckets = 100;
  std::array<std::uint64_t, timeBuckets> commitMicroseconds{};

  void addTime(std::uint64_t microseconds);
  // The upper bound, in microseconds, of the commit times at quantile `q` (0.5, 0.99);
  // 0 without commits.
  double timeQuantile(double q) const;
  // What happened between `earlier` and this.
  CommitStatistics since(const CommitStatistics& earlier) const;
};

// What a grant needs of the settings, copied at one moment.
struct GrantTerms {
  std::int64_t dateValue = 0;
  std::string requiredAppVersion;  // empty: every version
};

// How many times each thing happened to the table since it was built.
struct TableCounters {
  std::uint64_t grants = 0;
  std::uint64_t refusedPoolFull = 0;
  std::uint64_t renewalsMatched = 0;
  std::uint64_t renewalsUnmatched = 0;  // renewal texts that named no lease
  std::uint64_t returns = 0;            // leases ended by their client
  std::uint64_t expiries = 0;           // leases removed because they ran out
  std::uint64_t releases = 0;           // leases ended by the operator
};

class TokenTable : private cluster::SharedPool::Listener {
 public:
  // A table that starts with `stored`, in table order: the leases of the stored state
  // (Data::takeLoadedLeases). `data` is not owned and must outlive the table; its pool
  // size and store are used while the table is in use.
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
  // `grant` empty. Every change is saved before it returns, the removal of the earlier
  // leases of a refused client included.
  bool acquireToken(const TokenLease& lease, std::string& grant) EXCLUDES(mutex_, commitMutex_);

  // Extends the lease that the encoded renewal text names to 900 seconds from now and
  // saves it. Returns true when a lease was extended. Throws std::invalid_argument or
  // std::out_of_range when the grant time field holds no number or one out of range;
  // the table then holds what the purge left.
  bool renewLease(const std::string& encodedRenewal) EXCLUDES(mutex_, commitMutex_);

  // Ends the lease that the encoded renewal text names (a client handing its token
  // back) and saves. Returns true when a lease ended; a text that names no lease, or
  // one that ran out, changes nothing. Throws as renewLease does.
  bool returnLease(const std::string& encodedRenewal) EXCLUDES(mutex_, commitMutex_);

  // Removes every run-out lease. Returns the number of leases left. Never saves: a
  // lease that ran out is gone from a loaded record too.
  int purgeExpired() EXCLUDES(mutex_);

  // Removes every lease of `tokenIdText` (cut as identifiers are when a lease is made),
  // and saves. Returns the number removed.
  std::size_t release(const std::string& tokenIdText) EXCLUDES(mutex_, commitMutex_);

  // Writes the whole state: the settings of `data` and the leases, as a new record with
  // an empty journal after it. Returns false when it could not be written or flushed.
  bool saveState() EXCLUDES(mutex_, commitMutex_);

  // Changes the settings of `data` while the server runs: calls `change` with the
  // table held, so that no grant sees half a change, then saves the whole state.
  // Returns false when the save failed (the change stays in effect). Once the table
  // is built, the pool size, the date value and the required application version
  // change only through here.
  bool changeSettings(const std::function<void(Data&)>& change) EXCLUDES(mutex_, commitMutex_);

  // The settings a grant depends on, as they are now.
  GrantTerms grantTerms() const EXCLUDES(mutex_);

  // Calls `reader` with the leases in table order while the table is held still,
  // after a purge when `purgeFirst` is set. The settings of `data` do not change
  // meanwhile. The reader must not call back into the table.
  void read(bool purgeFirst, const std::function<void(const LeaseList&)>& reader)
      EXCLUDES(mutex_);

  // Tells `events` (not owned; nothing to stop telling) of every lease that begins and
  // ends from now on. Set it before serving and clear it before `events` goes.
  void setEvents(LeaseEvents* events) EXCLUDES(mutex_);
  // Tells the events of a grant refused before it reached the table: `request` asked
  // for an application version the settings do not accept.
  void refusedForVersion(const TokenLease& request) EXCLUDES(mutex_);

  // The second since which no save has succeeded, or nothing while saving works.
  std::optional<std::int64_t> savingFailedSince() const EXCLUDES(commitMutex_);
  CommitStatistics statistics() const EXCLUDES(commitMutex_);
  TableCounters counters() const EXCLUDES(mutex_);

  // The server's own 8-character identifier, the same across restarts of one
  // installation (formed from the host name and the record's name); for a shared
  // pool, the pool's, the same on every server.
  const std::string& serverIdentifier() const { return serverId_; }

  // The shared pool this table is a view of, or null for a table of its own.
  const cluster::SharedPool* sharedPool() const { return shared_; }

  // The identifier that the servers of the shared pool `poolName` carry in grants.
  static std::string poolIdentifierFor(const std::string& poolName);
  // The further server identifiers whose grants a table of its own renews (those of a
  // shared pool its leases were copied from), kept in the settings record of `data`.
  static std::vector<std::string> acceptedServerIdsOf(const Data& data);
  static void setAcceptedServerIds(Data& data, const std::vector<std::string>& ids);

 private:
  int purgeLocked() REQUIRES(mutex_);
  // What a removal tells the events of each lease it takes out; nothing without events.
  LeaseList::RemovedLease endingAs(LeaseEnd how, std::int64_t at) REQUIRES(mutex_);
  // The identifier and grant time that an encoded renewal text names, when it names a
  // lease of this server. Throws as renewLease does.
  bool decodeRenewalLocked(const std::string& encodedRenewal, std::string& tokenId,
                           std::int64_t& issuedAt) REQUIRES(mutex_);
  // Queues the journal entry of a change just made; returns the change's number.
  std::uint64_t queueLocked(std::string entry) REQUIRES(mutex_);
  // Returns once the change numbered `change` has been saved, or its save has failed.
  // With `snapshot`, the save that covers it writes a whole new record.
  void commit(std::uint64_t change, bool snapshot) EXCLUDES(mutex_, commitMutex_);
  // Writes what is queued (as one journal append, or as a snapshot) and reports the
  // outcome; called by one thread at a time, without either mutex.
  void writeQueued() EXCLUDES(mutex_, commitMutex_);

  // The operations on a shared pool.
  bool acquireShared(const TokenLease& lease, std::string& grant) EXCLUDES(mutex_);
  bool renewShared(const std::string& encodedRenewal, bool returning) EXCLUDES(mutex_);
  std::size_t releaseShared(const std::string& tokenId) EXCLUDES(mutex_);
  bool changeSharedSettings(const std::function<void(Data&)>& change) EXCLUDES(mutex_);
  void takeSettingsLocked(const cluster::SharedSettings& settings) REQUIRES(mutex_);
  void settingsChanged(const cluster::SharedSettings& settings) override EXCLUDES(mutex_);
  void leaseExpired(const TokenLease& lease) override EXCLUDES(mutex_);

  Data& data_;
  const std::string serverId_;
  cluster::SharedPool* const shared_ = nullptr;

  mutable platform::Mutex mutex_;
  // State below is protected by mutex_.
  LeaseList leases_ GUARDED_BY(mutex_);
  std::string queued_ GUARDED_BY(mutex_);          // journal entries not yet written
  std::uint64_t queuedChanges_ GUARDED_BY(mutex_) = 0;
  std::uint64_t lastChange_ GUARDED_BY(mutex_) = 0;  // number of the last change made
  bool snapshotRequested_ GUARDED_BY(mutex_) = false;
  TableCounters counters_ GUARDED_BY(mutex_);
  LeaseEvents* events_ GUARDED_BY(mutex_) = nullptr;
  // The identifiers whose renewals are accepted besides serverId_.
  std::vector<std::string> acceptedServerIds_ GUARDED_BY(mutex_);
  LeaseList localLeases_ GUARDED_BY(mutex_);  // shared pool: the local record's, kept as they were

  // A thread waiting in commit() for its change to be saved. Each has a condition of
  // its own, so that a finished write wakes exactly the threads it saved for, and the
  // one that writes next, instead of every waiting thread.
  struct Waiter {
    std::uint64_t change = 0;
    bool saved = false;  // guarded by commitMutex_
    std::condition_variable_any wake;
  };

  mutable platform::Mutex commitMutex_;
  // State below is protected by commitMutex_.
  std::deque<Waiter*> waiters_ GUARDED_BY(commitMutex_);  // in the order they came
  bool writing_ GUARDED_BY(commitMutex_) = false;
  // The journal is written after the record only when this is false: at start (the
  // journal on disk may end torn) and after a failure, a whole record comes first.
  bool journalTrusted_ GUARDED_BY(commitMutex_) = false;
  std::size_t journalBytes_ GUARDED_BY(commitMutex_) = 0;
  std::size_t recordBytes_ GUARDED_BY(commitMutex_) = 0;
  std::optional<std::int64_t> failingSince_ GUARDED_BY(commitMutex_);
  CommitStatistics statistics_ GUARDED_BY(commitMutex_);
};

}  // namespace vorn
