#include "state/local_ledger.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "platform/clock.h"
#include "platform/large_blocks.h"
#include "platform/record_store.h"
#include "state/change_journal.h"
#include "state/data.h"

namespace vorn {
namespace {

// A journal shorter than this is never replaced by a snapshot on its own account: for
// a small table the record is smaller than a handful of changes.
constexpr std::size_t minimumJournalBytes = 64 * 1024;
// The settings record's list of further server identifiers whose renewals are accepted.
constexpr char acceptedServerIdsSetting[] = "accepted-server-ids";
// About what the first entry of a journal takes.
constexpr std::size_t journalStartBytes = 32;

policy::Client clientOf(const TokenLease& lease) { return {lease.login, lease.computer, lease.ip}; }

// The clients of a table's leases, copied to be counted without the ledger's lock. The
// copy is made under the lock, so its names go into one buffer: three strings a lease
// would cost a large table an allocation each. A large table's copy takes large pages.
class ClientsCopy {
 public:
  explicit ClientsCopy(const LeaseList& leases) {
    // Most names fit in this; the buffer grows once or twice for a site of long names.
    constexpr std::size_t usualBytesPerLease = 40;
    bytes_.reserve(leases.size() * usualBytesPerLease);
    ends_.reserve(leases.size());
    for (const TokenLease& lease : leases) {
      bytes_ += lease.login;
      const std::size_t loginEnd = bytes_.size();
      bytes_ += lease.computer;
      const std::size_t computerEnd = bytes_.size();
      bytes_ += lease.ip;
      ends_.push_back({loginEnd, computerEnd, bytes_.size()});
    }
  }

  std::size_t size() const { return ends_.size(); }
  // The `i`th lease's client, pointing into the copy.
  policy::Client operator[](std::size_t i) const {
    const std::string_view all(bytes_.data(), bytes_.size());
    const std::size_t start = i == 0 ? 0 : ends_[i - 1].ip;
    const Ends& end = ends_[i];
    return {all.substr(start, end.login - start), all.substr(end.login, end.computer - end.login),
            all.substr(end.computer, end.ip - end.computer)};
  }

 private:
  // Where each lease's login, computer and address end in bytes_; each begins where the
  // one before it ends.
  struct Ends {
    std::size_t login, computer, ip;
  };
  std::basic_string<char, std::char_traits<char>, platform::LargeBlockAllocator<char>> bytes_;
  std::vector<Ends, platform::LargeBlockAllocator<Ends>> ends_;
};

}  // namespace

std::vector<std::string> acceptedServerIdsOf(const Data& data) {
  std::vector<std::string> ids;
  std::istringstream in(data.settings.value(acceptedServerIdsSetting));
  for (std::string id; std::getline(in, id, ',');) {
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

void setAcceptedServerIds(Data& data, const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) text += (text.empty() ? "" : ",") + id;
  data.settings.set(acceptedServerIdsSetting, text);
}

LocalLedger::LocalLedger(Data& data, LeaseList stored)
    : data_(data), acceptedServerIds_(acceptedServerIdsOf(data)), leases_(std::move(stored)) {
  const journal::Replay& replay = data.journalReplay();
  if (replay.end != journal::End::complete && replay.end != journal::End::empty) {
    sharedLog.warn("The change journal %s is %s; the %zu changes before that were taken.",
                   data.store().location(data.storeName, platform::RecordKind::journal).c_str(),
                   journal::describe(replay.end), replay.applied);
  }
}

void LocalLedger::observe(LeaseEvents& observer) {
  platform::MutexLock hold(mutex_);
  observer_ = &observer;
}

GrantDecision LocalLedger::grant(const TokenLease& request) {
  // Made before the ledger is held: the entry depends on the lease alone.
  std::string entry = journal::grant(request);
  std::uint64_t change = 0;
  bool granted = false;
  {
    platform::MutexLock hold(mutex_);
    purgeLocked();
    // A client asking again under its identifier gets a fresh lease in place of the old:
    // the policy judges the grant without the leases it would replace.
    const std::vector<const TokenLease*> earlier = leases_.leasesOf(request.tokenId);
    for (const TokenLease* lease : earlier) seats_.remove(*lease);
    const policy::Verdict verdict = seats_.counts.judge(
        clientOf(request), data_.tokenCount, static_cast<std::int64_t>(leases_.size() - earlier.size()));
    if (verdict.rule) {
      // A policy never cuts a lease: the earlier lease stays, and nothing is saved.
      for (const TokenLease* lease : earlier) seats_.add(*lease);
      GrantDecision refused{
          std::nullopt, {RefusalReason::policy, seats_.counts.rules().policy().rules[*verdict.rule].name()}};
      if (observer_ != nullptr) observer_->refused(request, refused.refusal, request.issuedAt);
      return refused;
    }
    const bool removedEarlier =
        leases_.removeId(request.tokenId, endingAs(LeaseEnd::replaced, request.issuedAt, false)) > 0;
    if (!verdict.granted) {
      if (observer_ != nullptr) observer_->refused(request, Refusal{}, request.issuedAt);
      if (removedEarlier) change = queueLocked(journal::removal(request.tokenId));
    } else {
      leases_.append(request);
      seats_.addJudged(request);
      if (observer_ != nullptr) observer_->granted(request, removedEarlier);
      change = queueLocked(std::move(entry));
      granted = true;
    }
  }
  if (change != 0) commit(change, false);
  if (!granted) return GrantDecision{};
  return GrantDecision{request, {}};
}

bool LocalLedger::renew(const std::string& tokenId, std::int64_t issuedAt, std::int64_t expiresAt) {
  std::uint64_t change = 0;
  {
    platform::MutexLock hold(mutex_);
    purgeLocked();
    if (!leases_.renew(tokenId, issuedAt, expiresAt)) return false;
    change = queueLocked(journal::renewal(tokenId, issuedAt, expiresAt));
  }
  commit(change, false);
  return true;
}

bool LocalLedger::giveBack(const std::string& tokenId, std::int64_t issuedAt) {
  std::uint64_t change = 0;
  {
    platform::MutexLock hold(mutex_);
    // A lease that ran out is gone already: its return changes nothing.
    purgeLocked();
    // Only the lease the text names: a newer lease of the identifier, granted after a
    // restart of the client, stays.
    if (!leases_.holds(tokenId, issuedAt)) return false;
    // Every lease of the identifier goes, as the journal's removal replays it; only an
    // old record can hold more than one.
    leases_.removeId(tokenId, endingAs(LeaseEnd::returned, platform::currentTime()));
    change = queueLocked(journal::removal(tokenId));
  }
  commit(change, false);
  return true;
}

int LocalLedger::purgeExpired() {
  platform::MutexLock hold(mutex_);
  return purgeLocked();
}

std::size_t LocalLedger::release(const std::string& tokenId) {
  std::size_t released = 0;
  std::uint64_t change = 0;
  {
    platform::MutexLock hold(mutex_);
    released = leases_.removeId(tokenId, endingAs(LeaseEnd::released, platform::currentTime()));
    if (released > 0) change = queueLocked(journal::removal(tokenId));
  }
  if (change != 0) commit(change, false);
  return released;
}

bool LocalLedger::changeSettings(const std::function<void(Data&)>& change) {
  std::uint64_t number = 0;
  {
    platform::MutexLock hold(mutex_);
    const std::int32_t poolBefore = data_.tokenCount;
    change(data_);
    if (observer_ != nullptr && data_.tokenCount != poolBefore) observer_->poolChanged(data_.tokenCount);
    // A change of its own, with no entry: the snapshot that covers it holds the
    // settings and every lease.
    number = ++lastChange_;
  }
  commit(number, true);
  platform::MutexLock hold(commitMutex_);
  return !failingSince_;
}

GrantTerms LocalLedger::grantTerms() const {
  platform::MutexLock hold(mutex_);
  return GrantTerms{data_.dateValue, data_.requiredAppVersion};
}

void LocalLedger::applyPolicy(std::shared_ptr<const policy::SeatRules> rules) {
  platform::MutexLock applying(applyMutex_);
  // Run-out leases not yet dropped are counted too: their drop takes them off again.
  std::optional<ClientsCopy> copy;
  {
    platform::MutexLock hold(mutex_);
    copy.emplace(leases_);
    seats_.noting = true;
  }
  // Counted without the lock, which a large table would hold for long: grants go on
  // under the policy in force, and what they change is counted on after.
  policy::SeatCounts counts(std::move(rules));
  counts.reserve(copy->size());
  counts.addAll(*copy);
  {
    platform::MutexLock hold(mutex_);
    for (const SeatTally::Noted& change : seats_.noted) {
      if (change.by > 0) {
        counts.add(change.client());
      } else {
        counts.remove(change.client());
      }
    }
    // The counts of the policy that goes are freed after the lock, as a large table's
    // take a while.
    std::swap(seats_.counts, counts);
    seats_.noting = false;
    seats_.noted = {};
  }
}

void LocalLedger::SeatTally::add(const TokenLease& lease) {
  counts.add(clientOf(lease));
  note(lease, 1);
}

void LocalLedger::SeatTally::remove(const TokenLease& lease) {
  counts.remove(clientOf(lease));
  note(lease, -1);
}

void LocalLedger::SeatTally::addJudged(const TokenLease& lease) {
  counts.addJudged(clientOf(lease));
  note(lease, 1);
}

void LocalLedger::SeatTally::note(const TokenLease& lease, int by) {
  if (noting) noted.push_back({lease.login, lease.computer, lease.ip, by});
}

PolicyInForce LocalLedger::policyInForce() {
  platform::MutexLock hold(mutex_);
  return PolicyInForce{seats_.counts.sharedRules(), seats_.counts.holdings(data_.tokenCount), data_.tokenCount,
                       leases_.size()};
}

bool LocalLedger::acceptsGrantsOf(const std::string& serverId) const {
  return std::find(acceptedServerIds_.begin(), acceptedServerIds_.end(), serverId) !=
         acceptedServerIds_.end();
}

void LocalLedger::read(bool purgeFirst, const std::function<void(const LeaseList&)>& reader) {
  platform::MutexLock hold(mutex_);
  if (purgeFirst) purgeLocked();
  reader(leases_);
}

std::optional<std::int64_t> LocalLedger::savingFailedSince() const {
  platform::MutexLock hold(commitMutex_);
  return failingSince_;
}

CommitStatistics LocalLedger::statistics() const {
  platform::MutexLock hold(commitMutex_);
  CommitStatistics statistics = statistics_;
  statistics.journalBytes = journalBytes_;
  return statistics;
}

LeaseList::RemovedLease LocalLedger::endingAs(LeaseEnd how, std::optional<std::int64_t> at,
                                              bool counted) {
  // Made while held, and called by the removal before it returns.
  return [seats = counted ? &seats_ : nullptr, observer = observer_, how, at](const TokenLease& lease) {
    if (seats != nullptr) seats->remove(lease);
    if (observer != nullptr) observer->ended(lease, how, at.value_or(lease.expiresAt));
  };
}

int LocalLedger::purgeLocked() {
  // The clock is read for every lease examined, as a long walk may cross a second. An
  // expired lease ended at its own expiry, whenever it is noticed.
  return static_cast<int>(
      leases_.purgeExpired(platform::currentTime, endingAs(LeaseEnd::expired, std::nullopt)));
}

std::uint64_t LocalLedger::queueLocked(std::string entry) {
  queued_ += entry;
  ++queuedChanges_;
  return ++lastChange_;
}

void LocalLedger::commit(std::uint64_t change, bool snapshot) {
  if (snapshot) {
    platform::MutexLock hold(mutex_);
    snapshotRequested_ = true;
  }
  Waiter self;
  self.change = change;
  commitMutex_.lock();
  waiters_.push_back(&self);
  // The first waiter writes when nobody does; the others wait for the write that saves
  // their change, or for their turn to write.
  while (!self.saved && (writing_ || waiters_.front() != &self)) self.wake.wait(commitMutex_);
  if (!self.saved) {
    // This thread writes for every change queued so far, its own among them.
    writing_ = true;
    commitMutex_.unlock();
    writeQueued();
    commitMutex_.lock();
  }
  commitMutex_.unlock();
}

void LocalLedger::writeQueued() {
  bool journalTrusted = false;
  std::size_t journalBytes = 0;
  std::size_t recordBytes = 0;
  {
    platform::MutexLock hold(commitMutex_);
    journalTrusted = journalTrusted_;
    journalBytes = journalBytes_;
    recordBytes = recordBytes_;
  }

  std::string entries;
  std::string record;
  std::uint64_t upTo = 0;
  std::uint64_t changes = 0;
  bool snapshot = false;
  {
    // Only the copy is made under the table's mutex; the writing is done without it.
    platform::MutexLock hold(mutex_);
    upTo = lastChange_;
    changes = queuedChanges_;
    snapshot = snapshotRequested_ || !journalTrusted ||
               journalBytes + queued_.size() > std::max(recordBytes, minimumJournalBytes);
    snapshotRequested_ = false;
    if (snapshot) {
      record = data_.recordText(leases_);
      queued_.clear();
    } else {
      entries.swap(queued_);
    }
    queuedChanges_ = 0;
  }

  const auto started = std::chrono::steady_clock::now();
  const bool saved = snapshot ? data_.writeSnapshot(record)
                              : entries.empty() || data_.appendChanges(entries);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  const std::string error = saved ? std::string() : data_.store().lastError();

  bool failureBegan = false;
  bool failureEnded = false;
  {
    platform::MutexLock hold(commitMutex_);
    writing_ = false;
    // Everyone whose change this write covered may go on; the first of the others
    // writes next.
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if ((*it)->change > upTo) {
        ++it;
        continue;
      }
      (*it)->saved = true;
      (*it)->wake.notify_one();
      it = waiters_.erase(it);
    }
    if (!waiters_.empty()) waiters_.front()->wake.notify_one();
    ++statistics_.commits;
    statistics_.changes += changes;
    statistics_.addTime(static_cast<std::uint64_t>(took.count()));
    statistics_.totalMicroseconds += static_cast<std::uint64_t>(took.count());
    if (saved) {
      if (snapshot) {
        ++statistics_.snapshots;
        journalTrusted_ = true;
        recordBytes_ = record.size();
        journalBytes_ = journalStartBytes;
      } else {
        journalBytes_ += entries.size();
      }
      failureEnded = failingSince_.has_value();
      failingSince_.reset();
      statistics_.lastSavedAt = platform::currentTime();
    } else {
      ++statistics_.failures;
      // What follows a failed write cannot be trusted: the next save is a whole record.
      journalTrusted_ = false;
      failureBegan = !failingSince_.has_value();
      if (failureBegan) failingSince_ = platform::currentTime();
    }
  }
  if (failureBegan) {
    sharedLog.error("The server state cannot be saved (%s); leases are kept in memory only "
                    "until a save works again.", error.c_str());
  }
  if (failureEnded) sharedLog.warn("The server state is saved again.");
}

}  // namespace vorn
