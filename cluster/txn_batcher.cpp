#include "cluster/txn_batcher.h"

#include <optional>
#include <utility>

#include "cluster/etcd_transport.h"

namespace vorn::cluster {
namespace {

// Whether `key` lies in what `guard` compares: its key, or its range [key, rangeEnd).
bool guardCovers(const Compare& guard, const std::string& key) {
  if (guard.rangeEnd.empty()) return guard.key == key;
  return key >= guard.key && key < guard.rangeEnd;
}

// The keys a change writes (puts and removals).
std::vector<const std::string*> writtenKeys(const std::vector<TxnOperation>& operations) {
  std::vector<const std::string*> keys;
  for (const TxnOperation& operation : operations) {
    if (operation.kind != TxnOperation::Kind::read) keys.push_back(&operation.key);
  }
  return keys;
}

}  // namespace

TxnBatcher::TxnBatcher(Sender send, std::size_t inFlight, std::size_t maxOperations)
    : send_(std::move(send)), inFlight_(inFlight), maxOperations_(maxOperations) {}

TxnReply TxnBatcher::commit(const std::vector<Compare>& guards, const std::vector<TxnOperation>& success,
                            const std::vector<TxnOperation>& failure) {
  Change self;
  self.guards = &guards;
  self.success = &success;
  self.failure = &failure;
  mutex_.lock();
  queue_.push_back(&self);
  while (self.state != Change::State::done) {
    if (self.state == Change::State::alone) {
      mutex_.unlock();
      return send_(guards, success, failure);
    }
    if (sending_ < inFlight_ && !queue_.empty()) {
      // This thread sends the next group, whether or not its own change is in it.
      const std::vector<Change*> group = takeGroupLocked();
      ++sending_;
      if (sending_ < inFlight_ && !queue_.empty()) queue_.front()->wake.notify_one();
      mutex_.unlock();
      if (group.size() == 1) {
        Change& change = *group.front();
        try {
          change.reply = send_(*change.guards, *change.success, *change.failure);
        } catch (...) {
          change.error = std::current_exception();
        }
        mutex_.lock();
        change.state = Change::State::done;
      } else {
        const JoinedOutcome outcome = sendJoined(group);
        mutex_.lock();
        settleJoinedLocked(group, outcome);
      }
      --sending_;
      // Only the threads whose changes were settled wake, and the one whose change is
      // next, to send the next group.
      for (Change* change : group) change->wake.notify_one();
      if (!queue_.empty()) queue_.front()->wake.notify_one();
      continue;
    }
    self.wake.wait(mutex_);
  }
  mutex_.unlock();
  if (self.error) std::rethrow_exception(self.error);
  return std::move(self.reply);
}

std::vector<TxnBatcher::Change*> TxnBatcher::takeGroupLocked() {
  std::vector<Change*> group;
  std::vector<const std::string*> written;
  std::vector<const Compare*> guarded;
  std::size_t guards = 0, operations = 0;
  for (auto it = queue_.begin(); it != queue_.end();) {
    Change& change = **it;
    const std::vector<const std::string*> writes = writtenKeys(*change.success);
    bool joins = group.empty();
    if (!joins && guards + change.guards->size() <= maxOperations_ &&
        operations + change.success->size() <= maxOperations_) {
      // A change joins only when no other change of the group writes what it guards or
      // writes, nor guards what it writes: then every guard sees the same keys however
      // the group's changes are ordered, and the group is as if each ran alone.
      joins = true;
      for (const std::string* key : writes) {
        for (const std::string* other : written) joins = joins && *key != *other;
        for (const Compare* guard : guarded) joins = joins && !guardCovers(*guard, *key);
      }
      for (const Compare& guard : *change.guards) {
        for (const std::string* other : written) joins = joins && !guardCovers(guard, *other);
      }
    }
    if (!joins) {
      if (guards >= maxOperations_ || operations >= maxOperations_) break;
      ++it;
      continue;
    }
    group.push_back(&change);
    change.state = Change::State::sending;
    written.insert(written.end(), writes.begin(), writes.end());
    for (const Compare& guard : *change.guards) guarded.push_back(&guard);
    guards += change.guards->size();
    operations += change.success->size();
    it = queue_.erase(it);
  }
  return group;
}

TxnBatcher::JoinedOutcome TxnBatcher::sendJoined(const std::vector<Change*>& group) {
  std::vector<Compare> guards;
  std::vector<TxnOperation> success;
  for (const Change* change : group) {
    guards.insert(guards.end(), change->guards->begin(), change->guards->end());
    success.insert(success.end(), change->success->begin(), change->success->end());
  }
  JoinedOutcome outcome;
  try {
    outcome.reply = send_(guards, success, {});
  } catch (const StoreUnreachable&) {
    outcome.lost = std::current_exception();
  } catch (...) {
    // etcd refused the joined transaction: each change learns its own answer alone.
    outcome.refused = true;
  }
  return outcome;
}

void TxnBatcher::settleJoinedLocked(const std::vector<Change*>& group, const JoinedOutcome& outcome) {
  const bool failed = outcome.refused || (!outcome.lost && !outcome.reply.succeeded);
  ++statistics_.joined;
  statistics_.joinedChanges += group.size();
  if (failed) ++statistics_.joinedFailed;
  std::size_t offset = 0;
  for (Change* change : group) {
    if (outcome.lost) {
      change->error = outcome.lost;
      change->state = Change::State::done;
    } else if (failed) {
      change->state = Change::State::alone;
    } else {
      const std::vector<std::optional<RangeReply>>& reads = outcome.reply.reads;
      const std::size_t count = change->success->size();
      change->reply.revision = outcome.reply.revision;
      change->reply.succeeded = true;
      if (reads.size() >= offset + count) {
        change->reply.reads.assign(reads.begin() + static_cast<std::ptrdiff_t>(offset),
                                   reads.begin() + static_cast<std::ptrdiff_t>(offset + count));
      }
      offset += count;
      change->state = Change::State::done;
    }
  }
}

TxnBatcher::Statistics TxnBatcher::statistics() const {
  platform::MutexLock hold(mutex_);
  return statistics_;
}

}  // namespace vorn::cluster
