#include "tokens/token_table.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>

#include "log/log.h"
#include "platform/clock.h"
#include "platform/network.h"
#include "platform/record_store.h"
#include "state/change_journal.h"
#include "state/data.h"
#include "state/profile.h"
#include "tokens/grant_text.h"
#include "tokens/reply_encoding.h"

namespace vorn {
namespace {

// A journal shorter than this is never replaced by a snapshot on its own account: for
// a small table the record is smaller than a handful of changes.
constexpr std::size_t minimumJournalBytes = 64 * 1024;
// The settings record's list of further server identifiers whose renewals are accepted.
constexpr char acceptedServerIdsSetting[] = "accepted-server-ids";
// About what the first entry of a journal takes.
constexpr std::size_t journalStartBytes = 32;

}  // namespace

void CommitStatistics::addTime(std::uint64_t microseconds) {
  // The first bucket whose bound 2^(b/4) lies above the time.
  const std::size_t bucket =
      microseconds == 0
          ? 0
          : std::min(timeBuckets - 1,
                     static_cast<std::size_t>(std::floor(4 * std::log2(static_cast<double>(microseconds)))) + 1);
  ++commitMicroseconds[bucket];
}

double CommitStatistics::timeQuantile(double q) const {
  std::uint64_t total = 0;
  for (std::uint64_t n : commitMicroseconds) total += n;
  if (total == 0) return 0;
  const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total)));
  std::uint64_t seen = 0;
  for (std::size_t bucket = 0; bucket < timeBuckets; ++bucket) {
    seen += commitMicroseconds[bucket];
    if (seen >= rank && seen > 0) return std::exp2(bucket / 4.0);
  }
  return std::exp2((timeBuckets - 1) / 4.0);
}

CommitStatistics CommitStatistics::since(const CommitStatistics& earlier) const {
  CommitStatistics d = *this;
  d.commits -= earlier.commits;
  d.changes -= earlier.changes;
  d.snapshots -= earlier.snapshots;
  d.failures -= earlier.failures;
  d.totalMicroseconds -= earlier.totalMicroseconds;
  for (std::size_t b = 0; b < timeBuckets; ++b) d.commitMicroseconds[b] -= earlier.commitMicroseconds[b];
  return d;
}

TokenTable::TokenTable(Data& data, LeaseList stored)
    : data_(data),
      serverId_(serverIdentifierFor(platform::hostName(), data.storeName)),
      leases_(std::move(stored)),
      acceptedServerIds_(acceptedServerIdsOf(data)) {
  const journal::Replay& replay = data.journalReplay();
  if (replay.end != journal::End::complete && replay.end != journal::End::empty) {
    sharedLog.warn("The change journal %s is %s; the %zu changes before that were taken.",
                   data.store().location(data.storeName, platform::RecordKind::journal).c_str(),
                   journal::describe(replay.end), replay.applied);
  }
}

std::vector<std::string> TokenTable::acceptedServerIdsOf(const Data& data) {
  std::vector<std::string> ids;
  std::istringstream in(data.settings.value(acceptedServerIdsSetting));
  for (std::string id; std::getline(in, id, ',');) {
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

void TokenTable::setAcceptedServerIds(Data& data, const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) text += (text.empty() ? "" : ",") + id;
  data.settings.set(acceptedServerIdsSetting, text);
}

bool TokenTable::acquireToken(const TokenLease& lease, std::string& grant) {
  grant.clear();
  if (shared_ != nullptr) return acquireShared(lease, grant);
  // Made before the table is held: the entry depends on the lease alone.
  std::string entry = journal::grant(lease);
  std::uint64_t change = 0;
  bool granted = false;
  {
    platform::MutexLock hold(mutex_);
    purgeLocked();
    // A client asking again under its identifier gets a fresh lease in place of the old.
    const bool removedEarlier =
        leases_.removeId(lease.tokenId, endingAs(LeaseEnd::replaced, lease.issuedAt)) > 0;
    if (static_cast<std::int64_t>(leases_.size()) >= data_.tokenCount) {
      ++counters_.refusedPoolFull;
      if (events_ != nullptr) events_->refused(lease, RefusalReason::poolFull, lease.issuedAt);
      if (removedEarlier) change = queueLocked(journal::removal(lease.tokenId));
    } else {
      ++counters_.grants;
      leases_.append(lease);
      if (events_ != nullptr) events_->granted(lease, removedEarlier);
      change = queueLocked(std::move(entry));
      granted = true;
    }
  }
  if (change != 0) commit(change, false);
  if (granted) {
    grant = encodeReply(grantText(lease, serverId_), profile().encodingOffset(),
                        profile().encodingStep());
  }
  return granted;
}

bool TokenTable::decodeRenewalLocked(const std::string& encodedRenewal, std::string& tokenId,
                                     std::int64_t& issuedAt) {
  std::string renewal;
  if (!decodeReply(encodedRenewal, profile().encodingOffset(), profile().encodingStep(),
                   renewal)) {
    return false;
  }
  std::istringstream in(renewal);
  const auto nextField = [&in] {
    std::string field;
    std::getline(in, field, protocolSeparator);
    return field;
  };
  if (nextField() != profile().renewalTag()) return false;
  tokenId = nextField();
  if (tokenId.empty()) return false;
  if (nextField() != serverVersion) return false;
  const std::string serverId = nextField();
  if (serverId != serverId_ &&
      std::find(acceptedServerIds_.begin(), acceptedServerIds_.end(), serverId) ==
          acceptedServerIds_.end()) {
    return false;
  }

  // The grant time: leading blanks and one sign allowed, the number ends at the first
  // other character. No digits, or a number beyond 64 bits, throws and the request is
  // dropped.
  issuedAt = 0;
  if (in.peek() != std::istream::traits_type::eof()) issuedAt = std::stoll(nextField());
  return true;
}

bool TokenTable::renewLease(const std::string& encodedRenewal) {
  if (shared_ != nullptr) return renewShared(encodedRenewal, false);
  std::uint64_t change = 0;
  {
    platform::MutexLock hold(mutex_);
    purgeLocked();
    std::string tokenId;
    std::int64_t issuedAt = 0;
    const std::int64_t expiresAt = platform::currentTime() + profile().renewalSeconds();
    if (!decodeRenewalLocked(encodedRenewal, tokenId, issuedAt) ||
        !leases_.renew(tokenId, issuedAt, expiresAt)) {
      ++counters_.renewalsUnmatched;
      return false;
    }
    ++counters_.renewalsMatched;
    change = queueLocked(journal::renewal(tokenId, issuedAt, expiresAt));
  }
  commit(change, false);
  return true;
}

bool TokenTable::returnLease(const std::string& encodedRenewal) {
  if (shared_ != nullptr) return renewShared(encodedRenewal, true);
  std::uint64_t change = 0;
  {
    platform::MutexLock hold(mutex_);
    // A lease that ran out is gone already: its return changes nothing.
    purgeLocked();
    std::string tokenId;
    std::int64_t issuedAt = 0;
    if (!decodeRenewalLocked(encodedRenewal, tokenId, issuedAt)) return false;
    // Only the lease the text names: a newer lease of the identifier, granted after a
    // restart of the client, stays.
    if (!leases_.holds(tokenId, issuedAt)) return false;
    // Every lease of the identifier goes, as the journal's removal replays it; only an
    // old record can hold more than one.
    counters_.returns +=
        leases_.removeId(tokenId, endingAs(LeaseEnd::returned, platform::currentTime()));
    change = queueLocked(journal::removal(tokenId));
  }
  commit(change, false);
  return true;
}

int TokenTable::purgeExpired() {
  platform::MutexLock hold(mutex_);
  return purgeLocked();
}

std::size_t TokenTable::release(const std::string& tokenIdText) {
  // Identifiers are kept cut to their first bytes, and every text with the same first
  // bytes is the same identifier; the operator may type the one the client uses.
  const std::string tokenId = tokenIdText.substr(0, maxTokenIdLength);
  if (shared_ != nullptr) return releaseShared(tokenId);
  std::size_t released = 0;
  std::uint64_t change = 0;
  {
    platform::MutexLock hold(mutex_);
    released = leases_.removeId(tokenId, endingAs(LeaseEnd::released, platform::currentTime()));
    counters_.releases += released;
    if (released > 0) change = queueLocked(journal::removal(tokenId));
  }
  if (change != 0) commit(change, false);
  return released;
}

bool TokenTable::saveState() {
  return changeSettings([](Data&) {});
}

bool TokenTable::changeSettings(const std::function<void(Data&)>& change) {
  if (shared_ != nullptr) return changeSharedSettings(change);
  std::uint64_t number = 0;
  {
    platform::MutexLock hold(mutex_);
    const std::int32_t poolBefore = data_.tokenCount;
    change(data_);
    if (events_ != nullptr && data_.tokenCount != poolBefore) events_->poolChanged(data_.tokenCount);
    // A change of its own, with no entry: the snapshot that covers it holds the
    // settings and every lease.
    number = ++lastChange_;
  }
  commit(number, true);
  platform::MutexLock hold(commitMutex_);
  return !failingSince_;
}

GrantTerms TokenTable::grantTerms() const {
  platform::MutexLock hold(mutex_);
  return GrantTerms{data_.dateValue, data_.requiredAppVersion};
}

TableCounters TokenTable::counters() const {
  platform::MutexLock hold(mutex_);
  return counters_;
}

void TokenTable::read(bool purgeFirst, const std::function<void(const LeaseList&)>& reader) {
  platform::MutexLock hold(mutex_);
  if (shared_ != nullptr) leases_ = LeaseList(shared_->leases());
  if (purgeFirst) purgeLocked();
  reader(leases_);
}

std::optional<std::int64_t> TokenTable::savingFailedSince() const {
  platform::MutexLock hold(commitMutex_);
  return failingSince_;
}

CommitStatistics TokenTable::statistics() const {
  platform::MutexLock hold(commitMutex_);
  CommitStatistics statistics = statistics_;
  statistics.journalBytes = journalBytes_;
  return statistics;
}

void TokenTable::setEvents(LeaseEvents* events) {
  platform::MutexLock hold(mutex_);
  events_ = events;
}

void TokenTable::refusedForVersion(const TokenLease& request) {
  platform::MutexLock hold(mutex_);
  if (events_ != nullptr) events_->refused(request, RefusalReason::appVersion, request.issuedAt);
}

LeaseList::RemovedLease TokenTable::endingAs(LeaseEnd how, std::int64_t at) {
  if (events_ == nullptr) return nullptr;
  return [events = events_, how, at](const TokenLease& lease) { events->ended(lease, how, at); };
}

int TokenTable::purgeLocked() {
  const std::size_t before = leases_.size();
  if (shared_ != nullptr) {
    // Only the view drops them: the server that deletes a run-out lease from the pool
    // tells its expiry (leaseExpired).
    leases_ = LeaseList(shared_->leases());
    return static_cast<int>(leases_.purgeExpired(platform::currentTime, nullptr));
  }
  // The clock is read for every lease examined, as a long walk may cross a second. An
  // expired lease ended at its own expiry, whenever it is noticed.
  LeaseList::RemovedLease expired;
  if (events_ != nullptr) {
    expired = [events = events_](const TokenLease& lease) {
      events->ended(lease, LeaseEnd::expired, lease.expiresAt);
    };
  }
  const std::size_t left = leases_.purgeExpired(platform::currentTime, expired);
  counters_.expiries += before - left;
  return static_cast<int>(left);
}

std::uint64_t TokenTable::queueLocked(std::string entry) {
  queued_ += entry;
  ++queuedChanges_;
  return ++lastChange_;
}

void TokenTable::commit(std::uint64_t change, bool snapshot) {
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

void TokenTable::writeQueued() {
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
