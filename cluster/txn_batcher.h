// Group commit toward etcd: a server's concurrent transactions go out joined, several in
// one etcd transaction, so that a busy server pays etcd's cost of a transaction (a round
// trip, a raft entry, a revision) once for many changes instead of once for each.
//
// commit() keeps the meaning of a transaction of its own: its success branch runs when
// every one of its guards holds, as one step. A joined transaction carries the guards
// and success operations of each change it joins; when it succeeds, each of them has
// held and run at that revision. When it fails, some guard failed, and each change is
// sent again on its own, with its failure branch, by its own thread, so that its caller
// gets its own answer and reads. Changes that write a key another one of the group
// writes are never joined (etcd refuses a transaction that puts a key twice, and the
// two are in conflict anyway): the later waits for the next group.
//
// Up to `inFlight` transactions are out at once; a change is sent alone while there is
// room, and joined to others only while the server already waits on etcd, so an idle
// server's change waits for nobody. A joined transaction holds at most `maxOperations`
// guards and as many operations (etcd's --max-txn-ops, 128 by default).
//
// An answer lost in transit reaches every change of the transaction as the sender's
// exception (StoreUnreachable), so each resolves it as it would its own.
//
// Threads: commit may be called from any thread at once; the sender is called from the
// callers' threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <vector>

#include "cluster/etcd_client.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace vorn::cluster {

class TxnBatcher {
 public:
  using Sender = std::function<TxnReply(const std::vector<Compare>& guards,
                                        const std::vector<TxnOperation>& success,
                                        const std::vector<TxnOperation>& failure)>;

  TxnBatcher(Sender send, std::size_t inFlight, std::size_t maxOperations);

  // Runs `success` when every guard holds, otherwise `failure`, as one step, as the
  // sender does; throws what the sender throws.
  TxnReply commit(const std::vector<Compare>& guards, const std::vector<TxnOperation>& success,
                  const std::vector<TxnOperation>& failure) EXCLUDES(mutex_);

  // How many joined transactions went out, and how many changes they carried.
  struct Statistics {
    std::uint64_t joined = 0;
    std::uint64_t joinedChanges = 0;
    std::uint64_t joinedFailed = 0;  // joined transactions whose changes went again alone
  };
  Statistics statistics() const EXCLUDES(mutex_);

 private:
  struct Change {
    const std::vector<Compare>* guards = nullptr;
    const std::vector<TxnOperation>* success = nullptr;
    const std::vector<TxnOperation>* failure = nullptr;
    enum class State { waiting, sending, done, alone } state = State::waiting;
    TxnReply reply;
    std::exception_ptr error;
    // Its thread waits on this, so that a settled group wakes exactly its own threads.
    std::condition_variable_any wake;
  };

  // What came of a joined transaction: its reply, or its answer lost, or etcd's refusal.
  struct JoinedOutcome {
    TxnReply reply;
    std::exception_ptr lost;
    bool refused = false;
  };

  // Takes from the front of the queue the changes that go out together.
  std::vector<Change*> takeGroupLocked() REQUIRES(mutex_);
  // Sends `group` (more than one change) as one transaction.
  JoinedOutcome sendJoined(const std::vector<Change*>& group) EXCLUDES(mutex_);
  // Gives each change of `group` its answer, or sends it to go again alone. A change's
  // thread may return as soon as the mutex is free, so settling and waking are done
  // in one hold of it.
  void settleJoinedLocked(const std::vector<Change*>& group, const JoinedOutcome& outcome)
      REQUIRES(mutex_);

  const Sender send_;
  const std::size_t inFlight_;
  const std::size_t maxOperations_;

  mutable platform::Mutex mutex_;
  std::deque<Change*> queue_ GUARDED_BY(mutex_);
  std::size_t sending_ GUARDED_BY(mutex_) = 0;
  Statistics statistics_ GUARDED_BY(mutex_);
};

}  // namespace vorn::cluster
