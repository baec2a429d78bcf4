// One pool of tokens kept in an etcd cluster, which several servers serve at once, in
// the slot layout (pool_layout.h). This is a server's side of it: its view of the pool,
// and the changes it makes.
//
// Changes. Each grant, renewal, return and release is one etcd transaction of a few
// operations, guarded only by the keys it involves: the identifier's key, the slot it
// takes, the settings key, and the slots at and above the pool size. So changes of
// different leases never conflict, many are made at once (no lock is held across a
// round trip), and no transaction grows with the pool. While a server's transaction is
// out, its further changes wait and go out joined, many in one transaction
// (txn_batcher.h), each as if alone. A conflict costs a read of the keys involved,
// returned by the refused transaction itself, and the change is planned again.
// A grant is refused only after a read with the cluster's consent confirms the pool is
// full, so a server cut off from the quorum refuses nothing: like every change it cannot
// confirm, the request goes unanswered (StoreUnreachable) and the client tries another
// server. A request not committed within requestDeadline is dropped the same way, below
// the client library's own timeout, so that no late grant outlives its client's patience.
// A grant never replaces a lease of its identifier that changed after the request
// arrived (by etcd's revisions, not by clocks).
//
// Idempotence. Every write names its writer (this server's instance and a number) in the
// value it puts, and every ending of a lease puts a short-lived receipt; when an answer is
// lost, the keys are read back to tell whether the change was made, instead of guessing.
//
// Expiry. A lease that ran out is deleted by whichever server notices it first, and only
// once its expiry is past by expiryMargin, judged by a clock that agrees with etcd's
// members (their answers' Date) within clockTolerance: a server whose clock disagrees
// more (a resumed machine, a stepped clock) answers no change and deletes nothing until
// it agrees again, and says so once.
//
// Following. The view follows the pool through an etcd watch. Every second the server
// writes its heartbeat key (which also samples the clock and tells whether the quorum
// answers); a watch that has not brought that heartbeat within watchSilence is given up
// and made again at the next member, with a reload of the pool. A store whose revision
// went back (restored from a backup) is reported and read again.
//
// Seat policy. The pool keeps one policy for all its servers, in keys of its own; every
// grant is judged by it as on a server of its own, and the rules are kept across the
// servers by the seats a lease takes in its grant's transaction (pool_seats.h). A grant
// is guarded on the policy being the one it was judged by; a refusal by a rule is
// answered only once the view has caught up with a revision read with the quorum's
// consent, so a server cut off from the quorum refuses nothing.
//
// Threads: every operation may be called from any thread at once; the listener is called
// on the pool's own threads, one call at a time, never with the pool's lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/etcd_client.h"
#include "cluster/pool_layout.h"
#include "cluster/pool_seats.h"
#include "cluster/shared_settings.h"
#include "cluster/txn_batcher.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "state/token_lease.h"

namespace vorn::cluster {

inline constexpr std::chrono::seconds requestDeadline{10};
inline constexpr std::int64_t clockTolerance = 30;  // seconds
inline constexpr std::int64_t expiryMargin = 2 * clockTolerance;
inline constexpr std::chrono::seconds watchSilence{3};
// A server's transactions out at once; its changes made meanwhile wait and go out
// joined. One gives the most changes a transaction, and measured the most changes a
// second (bench/README.md); a change made while none is out waits for nothing.
inline constexpr std::size_t transactionsInFlight = 1;
// What one transaction may hold of each kind: etcd's --max-txn-ops by default.
inline constexpr std::size_t maxTransactionOperations = 128;
// The longest seat policy a shared pool keeps: it goes to etcd in one request, which
// etcd limits to 1.5 MiB by default (--max-request-bytes), and the JSON gateway sends
// values in base64, a third longer.
inline constexpr std::size_t maxSharedPolicyBytes = 768 * 1024;

struct PoolStatistics {
  std::uint64_t roundTrips = 0;             // requests answered by etcd
  std::uint64_t roundTripMicroseconds = 0;  // their time together
  std::uint64_t conflicts = 0;              // changes refused because a key had moved on
  std::uint64_t unreachable = 0;            // requests that got no answer
  std::uint64_t ambiguous = 0;              // answers lost, resolved by reading back
  std::uint64_t joinedChanges = 0;          // changes sent joined with others (txn_batcher.h)
  std::uint64_t watchRestarts = 0;          // watches given up (silent, broken, behind)
  std::uint64_t clockDisagreements = 0;     // times the clock went out of tolerance
  std::uint64_t storeWentBack = 0;          // times etcd's revision went back
  std::int64_t clockSkewSeconds = 0;        // this clock minus etcd's, last measured
};

// What a grant did.
struct GrantOutcome {
  bool granted = false;
  // The pool's settings, as the grant was planned on them, do not accept the request's
  // application version; nothing was changed.
  bool versionRefused = false;
  TokenLease lease;  // the lease as granted: its day count from the pool's date
  std::optional<TokenLease> earlier;  // the identifier's lease that it ended
  bool earlierHadRunOut = false;      // that lease had run out (it ends as expired)
  // A rule of the seat policy refused it, named as Rule::name() does; the identifier's
  // earlier lease stays.
  std::optional<std::string> refusingRule;
};

// The pool's seat policy with what each rule holds now.
struct PoolPolicy {
  std::shared_ptr<const policy::SeatRules> rules;  // never null; empty: no policy
  std::vector<policy::RuleHolding> holdings;
  std::int64_t pool = 0;
  std::size_t leasesOut = 0;
};

class SharedPool {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    // The pool's settings are now `settings`.
    virtual void settingsChanged(const SharedSettings& settings) = 0;
    // This server deleted `lease`, which had run out.
    virtual void leaseExpired(const TokenLease& lease) = 0;
  };

  SharedPool(EtcdConnection connection, std::string poolName);
  ~SharedPool();

  SharedPool(const SharedPool&) = delete;
  SharedPool& operator=(const SharedPool&) = delete;

  const std::string& poolName() const { return poolName_; }
  const std::vector<std::string>& endpoints() const { return client_.endpoints(); }
  const EtcdClient& client() const { return client_; }
  const PoolLayout& layout() const { return layout_; }

  // Reads the whole pool into the view. Throws StoreUnreachable, StoreRefused.
  void load() EXCLUDES(mutex_);
  // Starts following the pool, writing the heartbeat and ending run-out leases;
  // `listener` must stay until stopFollowing (or the destructor) returns.
  void follow(Listener& listener) EXCLUDES(mutex_);
  void stopFollowing() EXCLUDES(mutex_);

  // The operations. Each throws StoreUnreachable when it cannot confirm its outcome (no
  // quorum, the deadline passed, the clock disagrees, the pool is fenced) and
  // StoreRefused when etcd refuses it.
  // Grants `lease`, replacing the identifier's earlier lease; refused when the pool is
  // full (the earlier lease of a refused identifier ends too, as on a server of its own),
  // when a rule of the seat policy refuses it (the earlier lease stays), or when the
  // pool's required application version, at the plan that commits, is not the lease's.
  // The lease's day count is taken from the pool's date at that plan too.
  GrantOutcome grant(const TokenLease& lease) EXCLUDES(mutex_);
  // Renews (sets the expiry to `expiresAt`) or, with `ending`, ends the lease of
  // `tokenId` granted at `issuedAt`. Returns the lease as it was, or nothing when no
  // such lease is in the pool (or it ran out).
  std::optional<TokenLease> renew(const std::string& tokenId, std::int64_t issuedAt,
                                  std::int64_t expiresAt) EXCLUDES(mutex_);
  std::optional<TokenLease> end(const std::string& tokenId, std::int64_t issuedAt) EXCLUDES(mutex_);
  // Ends the lease of `tokenId`, whenever granted (the operator's release).
  std::optional<TokenLease> release(const std::string& tokenId) EXCLUDES(mutex_);
  // Changes the settings with `change`, applied to the pool's settings as they are now.
  SharedSettings changeSettings(const std::function<void(SharedSettings&)>& change) EXCLUDES(mutex_);
  // Makes `rules` the pool's seat policy, for every server of the pool, and returns once
  // this server judges by it. The caller has checked them.
  void changePolicy(const policy::SeatRules& rules) EXCLUDES(mutex_);
  PoolPolicy policy() EXCLUDES(mutex_);

  // The view: the leases by grant time, and the settings.
  std::vector<TokenLease> leases() const EXCLUDES(mutex_);
  SharedSettings settings() const EXCLUDES(mutex_);
  std::size_t leaseCount() const EXCLUDES(mutex_);

  // Since when (seconds since 1970) etcd has not answered; nothing while it does.
  std::optional<std::int64_t> staleSince() const EXCLUDES(mutex_);
  // Whether the clock agrees with etcd's now.
  bool clockTrusted() const EXCLUDES(mutex_);
  PoolStatistics statistics() const EXCLUDES(mutex_);

 private:
  struct Entry {
    PoolEntry entry;
    std::int64_t modRevision = 0;
  };

  // Etcd round trips, counted and timed, with outages noted.
  RangeReply readKey(const std::string& key) const;
  // A change's transaction, joined with the server's other changes of the moment
  // (txn_batcher.h).
  TxnReply commit(const std::vector<Compare>& guards, const std::vector<TxnOperation>& success,
                  const std::vector<TxnOperation>& failure);
  // One transaction, as etcd gets it.
  TxnReply send(const std::vector<Compare>& guards, const std::vector<TxnOperation>& success,
                const std::vector<TxnOperation>& failure);
  void noteAnswered(std::uint64_t microseconds, std::int64_t storeRevision) EXCLUDES(mutex_);
  void noteUnreachable(const std::string& why) EXCLUDES(mutex_);

  // The view's changes; each takes keys at `modRevision` only when newer than the view's.
  void applyKeyLocked(const KeyValue& kv) REQUIRES(mutex_);
  // The entries and the policy's seats together.
  void setEntryLocked(const std::string& tokenId, Entry entry) REQUIRES(mutex_);
  void eraseEntryLocked(const std::string& tokenId) REQUIRES(mutex_);
  // Judges by the policy of the policy keys, once both are of one generation.
  void takePolicyLocked() REQUIRES(mutex_);
  // Moves a seat of a lease (pool_seats.h).
  void moveSeat(const SeatMove& move) EXCLUDES(mutex_);
  // Guards that no seat of `space` at or above `ceiling` is taken, but those of `leaving`.
  std::vector<Compare> seatsFreeFrom(const std::string& space, std::int64_t ceiling,
                                     const std::vector<std::string>& leaving) const;
  void applyDeletionLocked(const std::string& key, std::int64_t revision) REQUIRES(mutex_);
  void replaceViewLocked(const RangeReply& whole) REQUIRES(mutex_);
  void applyReadsLocked(const TxnReply& reply) REQUIRES(mutex_);
  SharedSettings settingsLocked() const REQUIRES(mutex_);
  // Whether a change may be made now; throws StoreUnreachable when it may not.
  void checkServingLocked(std::chrono::steady_clock::time_point deadline) const REQUIRES(mutex_);
  bool clockTrustedLocked() const REQUIRES(mutex_);
  std::string nextWriter() EXCLUDES(mutex_);
  // A free slot below `size` that no change of this server is taking; -1: none.
  std::int64_t freeSlotLocked(std::int64_t size) const REQUIRES(mutex_);
  // Guards that no slot at or above `size` is taken, but `except`.
  std::vector<Compare> highSlotsFree(std::int64_t size, std::int64_t except) const;
  // After an answer was lost: whether the id key of `tokenId` holds `writer`'s write
  // (for an ending: whether its receipt exists). Throws StoreUnreachable when it cannot
  // be told.
  bool madeWrite(const std::string& tokenId, const std::string& writer, std::int64_t plannedRevision);
  bool madeEnding(const std::string& receipt);
  // The pool's count of taken slots, read with the cluster's consent, and its revision.
  std::int64_t confirmedSlotCount(std::int64_t& revision);
  std::optional<TokenLease> endLease(const std::string& tokenId, std::optional<std::int64_t> issuedAt,
                                     bool onlyIfRunOut);

  void followLoop(Listener& listener);
  void heartbeatLoop();
  void reapLoop(Listener& listener);
  void writeHeartbeat();
  void sampleClock() EXCLUDES(mutex_);
  // Waits up to `duration` or until stopping; false when stopping.
  bool pause(std::chrono::milliseconds duration) EXCLUDES(mutex_);

  const std::string poolName_;
  const PoolLayout layout_;
  const EtcdClient client_;
  const std::string instance_;  // this run of this server, in writes and receipts
  std::atomic<std::uint64_t> writes_{0};
  TxnBatcher batcher_;

  mutable platform::Mutex mutex_;
  // The view.
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);            // by token identifier
  std::map<std::int64_t, std::string> slots_ GUARDED_BY(mutex_);       // slot -> hex identifier
  std::map<std::int64_t, std::int64_t> slotRevisions_ GUARDED_BY(mutex_);  // slot -> mod revision
  std::optional<SharedSettings> settings_ GUARDED_BY(mutex_);
  std::int64_t settingsRevision_ GUARDED_BY(mutex_) = 0;
  std::int64_t viewRevision_ GUARDED_BY(mutex_) = 0;   // the store revision the view is complete to
  std::int64_t knownRevision_ GUARDED_BY(mutex_) = 0;  // the newest store revision any answer told
  std::set<std::int64_t> slotsInFlight_ GUARDED_BY(mutex_);  // slots this server's grants are taking
  // The seat policy: the keys as read, and the seats of the one judged by.
  std::int64_t policyRevision_ GUARDED_BY(mutex_) = 0;  // the policy key's; 0: none
  std::int64_t policyGeneration_ GUARDED_BY(mutex_) = 0;
  std::int64_t policyTextRevision_ GUARDED_BY(mutex_) = 0;
  std::int64_t policyTextGeneration_ GUARDED_BY(mutex_) = 0;
  std::string policyText_ GUARDED_BY(mutex_);
  bool policyUnreadable_ GUARDED_BY(mutex_) = false;  // the text does not parse here
  PoolSeats seats_ GUARDED_BY(mutex_);
  std::set<std::string> seatsInFlight_ GUARDED_BY(mutex_);  // seats this server's grants are taking
  std::condition_variable_any viewAdvanced_;

  // Following and health.
  std::optional<std::int64_t> staleSince_ GUARDED_BY(mutex_);
  PoolStatistics statistics_ GUARDED_BY(mutex_);
  std::int64_t heartbeatRevision_ GUARDED_BY(mutex_) = 0;  // the last heartbeat not yet seen by the watch
  std::chrono::steady_clock::time_point heartbeatAt_ GUARDED_BY(mutex_);
  bool reloadWanted_ GUARDED_BY(mutex_) = false;
  std::int64_t receiptLease_ GUARDED_BY(mutex_) = 0;
  std::chrono::steady_clock::time_point receiptLeaseAt_ GUARDED_BY(mutex_);
  // The clock: whether it agreed at the last sample, and this clock's offset from the
  // steady clock then, so a step of the clock since is noticed without a round trip.
  bool clockAgrees_ GUARDED_BY(mutex_) = false;
  std::optional<std::chrono::steady_clock::time_point> clockSampledAt_ GUARDED_BY(mutex_);
  std::int64_t clockOffsetAtSample_ GUARDED_BY(mutex_) = 0;
  std::condition_variable_any stopping_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> abortWatch_{false};
  std::thread follower_;
  std::thread heartbeat_;
  std::thread reaper_;
};

}  // namespace vorn::cluster
