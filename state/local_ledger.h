// The ledger of a server of its own: the leases in memory, in table order, kept on disk
// in the server's record and its change journal (state/data.h).
//
// The leases may hold what the stored state may hold: several leases of one identifier
// (read from an older record), and more leases than the pool has tokens (after the
// operator shrank the pool).
//
// Saving. A change is made in memory under the ledger's mutex, and its journal entry
// queued; the mutex is then released and the change waits for a flush that covers it.
// One waiting thread at a time writes and flushes every entry queued so far for all
// waiting changes (group commit), so concurrent changes share one write and one flush,
// and the leases are not held while the disk works. While saving works, no change
// returns before the flush that covers it has returned. When a save fails, the change
// still returns; the failure is logged once when it starts and once when saving works
// again, and the next save writes a whole new record instead of trusting the journal. A
// new record (snapshot) is also written when the journal outgrows the record, and at
// every change of the settings.
//
// Run-out leases are dropped at every change and read, and told as expired then; a drop
// is never saved on its own, as a run-out lease is gone from a loaded record too.
//
// Threads: as state/ledger.h.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "state/ledger.h"

namespace vorn {

class LocalLedger final : public Ledger {
 public:
  // A ledger that starts with `stored`, in table order: the leases of the stored state
  // (Data::takeLoadedLeases). `data` is not owned and must outlive the ledger; its pool
  // size and store are used while the ledger is in use.
  LocalLedger(Data& data, LeaseList stored);

  void observe(LeaseEvents& observer) override EXCLUDES(mutex_);
  GrantDecision grant(const TokenLease& request) override EXCLUDES(mutex_, commitMutex_);
  bool renew(const std::string& tokenId, std::int64_t issuedAt, std::int64_t expiresAt) override
      EXCLUDES(mutex_, commitMutex_);
  bool giveBack(const std::string& tokenId, std::int64_t issuedAt) override EXCLUDES(mutex_, commitMutex_);
  std::size_t release(const std::string& tokenId) override EXCLUDES(mutex_, commitMutex_);
  int purgeExpired() override EXCLUDES(mutex_);
  bool changeSettings(const std::function<void(Data&)>& change) override EXCLUDES(mutex_, commitMutex_);
  GrantTerms grantTerms() const override EXCLUDES(mutex_);
  void applyPolicy(std::shared_ptr<const policy::SeatRules> rules) override
      EXCLUDES(applyMutex_, mutex_);
  PolicyInForce policyInForce() override EXCLUDES(mutex_);
  bool acceptsGrantsOf(const std::string& serverId) const override;
  void read(bool purgeFirst, const std::function<void(const LeaseList&)>& reader) override
      EXCLUDES(mutex_);
  std::optional<std::int64_t> savingFailedSince() const override EXCLUDES(commitMutex_);
  CommitStatistics statistics() const override EXCLUDES(commitMutex_);

 private:
  int purgeLocked() REQUIRES(mutex_);
  // What a removal does with each lease it takes out: the seat counts forget it (unless
  // `counted` is false: they did already), and the observer is told how it ended (at
  // `at`, or with no `at`, at its own expiry).
  LeaseList::RemovedLease endingAs(LeaseEnd how, std::optional<std::int64_t> at, bool counted = true)
      REQUIRES(mutex_);
  // Queues the journal entry of a change just made; returns the change's number.
  std::uint64_t queueLocked(std::string entry) REQUIRES(mutex_);
  // Returns once the change numbered `change` has been saved, or its save has failed.
  // With `snapshot`, the save that covers it writes a whole new record.
  void commit(std::uint64_t change, bool snapshot) EXCLUDES(mutex_, commitMutex_);
  // Writes what is queued (as one journal append, or as a snapshot) and reports the
  // outcome; called by one thread at a time, without either mutex.
  void writeQueued() EXCLUDES(mutex_, commitMutex_);

  Data& data_;
  // The identifiers, besides the server's own, whose grants this ledger renews (those of
  // a shared pool whose leases were copied here); set at start.
  const std::vector<std::string> acceptedServerIds_;

  mutable platform::Mutex mutex_;
  // State below is protected by mutex_.
  LeaseList leases_ GUARDED_BY(mutex_);
  std::string queued_ GUARDED_BY(mutex_);          // journal entries not yet written
  std::uint64_t queuedChanges_ GUARDED_BY(mutex_) = 0;
  std::uint64_t lastChange_ GUARDED_BY(mutex_) = 0;  // number of the last change made
  bool snapshotRequested_ GUARDED_BY(mutex_) = false;
  LeaseEvents* observer_ GUARDED_BY(mutex_) = nullptr;
  // The seat counts of the policy in force, kept with every lease that begins and ends.
  // While a new policy's counts are made from a copy of the leases, without the lock,
  // the leases that begin and end meanwhile are also noted, to be counted on them
  // before they take over.
  struct SeatTally {
    struct Noted {
      std::string login, computer, ip;
      int by = 0;  // +1 began, -1 ended
      policy::Client client() const { return {login, computer, ip}; }
    };
    policy::SeatCounts counts;
    bool noting = false;
    std::vector<Noted> noted;

    void add(const TokenLease& lease);
    void remove(const TokenLease& lease);
    // add() for the lease of the client just judged by `counts`.
    void addJudged(const TokenLease& lease);
    void note(const TokenLease& lease, int by);
  };
  SeatTally seats_ GUARDED_BY(mutex_);
  // One new policy at a time; taken before mutex_.
  platform::Mutex applyMutex_;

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
  // The journal is written after the record only when this is true: at start (the
  // journal on disk may end torn) and after a failure, a whole record comes first.
  bool journalTrusted_ GUARDED_BY(commitMutex_) = false;
  std::size_t journalBytes_ GUARDED_BY(commitMutex_) = 0;
  std::size_t recordBytes_ GUARDED_BY(commitMutex_) = 0;
  std::optional<std::int64_t> failingSince_ GUARDED_BY(commitMutex_);
  CommitStatistics statistics_ GUARDED_BY(commitMutex_);
};

// The further server identifiers whose grants a server of its own renews (those of a
// shared pool its leases were copied from), kept in the settings record of `data`.
std::vector<std::string> acceptedServerIdsOf(const Data& data);
void setAcceptedServerIds(Data& data, const std::vector<std::string>& ids);

}  // namespace vorn
