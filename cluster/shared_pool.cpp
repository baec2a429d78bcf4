/*
 * Keeps a local view of a lease pool stored under one etcd prefix and changes the pool only
 * through guarded etcd transactions. A follower thread feeds every watch event into the view under
 * one mutex. A heartbeat thread writes this server's record on a short etcd lease and restarts a
 * watch that has gone silent. A reaper thread ends run-out leases and moves leases and seats back
 * inside the pool. Grants, renewals and endings plan against the view, commit through the batcher
 * with guards on the revisions they planned on, and plan again on a failed guard; an unknown
 * outcome is settled by reading back the writer tag or receipt. Every answer samples etcd's clock,
 * and no change is served while that clock is untrusted, the pool is fenced or the request's
 * deadline has passed.
 */
#include "cluster/shared_pool.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>

#include "log/log.h"
#include "platform/clock.h"
#include "platform/network.h"
#include "policy/policy_parser.h"

namespace vorn::cluster {
namespace {

using Steady = std::chrono::steady_clock;

// How long one etcd member may take to answer. A member without its quorum keeps a
// request for seconds before it gives up; the next member is asked instead.
constexpr std::chrono::milliseconds memberTimeout{2000};
// Pause between two heartbeat writes; the check for a silent watch runs at the same pace.
constexpr std::chrono::milliseconds heartbeatInterval{1000};
// Pause between two reaper rounds; a round is skipped while the clock is untrusted, the pool is
// stale or the pool is fenced.
constexpr std::chrono::milliseconds reapInterval{1000};
// Receipts and heartbeats live on an etcd lease of this many seconds, renewed by a new
// one every half of it, so they vanish by themselves.
constexpr std::int64_t shortLivedSeconds = 120;
// A clock sample older than this, or a step of the clock since, leaves the clock
// unchecked until the next sample.
constexpr std::chrono::seconds clockSampleLife{5};
// Seconds the wall clock may move against the steady clock after a sample. For example, an offset
// of 1000 at the sample and 1003 now is a step of 3, so the clock is untrusted.
constexpr std::int64_t clockStepTolerance = 2;
// Run-out leases one server ends in one round, so a round stays short.
constexpr std::size_t endingsPerRound = 100;

// Elapsed steady time in microseconds; it is added to the round-trip total in the statistics.
std::uint64_t microsecondsSince(Steady::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - start).count());
}

// Seconds on the steady clock. Only its difference from the wall clock is compared between two
// moments, so its epoch cancels out.
std::int64_t steadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(Steady::now().time_since_epoch()).count();
}

// Names this process in writer tags, receipt keys and the heartbeat key: 16 hex digits built from
// two random_device draws.
std::string newInstance() {
  std::random_device random;
  std::uint64_t value = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  static const char digits[] = "0123456789abcdef";
  std::string text;
  // Each step takes the low four bits and then shifts right by four, so the text lists the value's
  // nibbles from least to most significant.
  for (int i = 0; i < 16; ++i, value >>= 4) text += digits[value & 15];
  return text;
}

}  // namespace

// layout_ is built from poolName_, which works only because members are initialized in declaration
// order and poolName_ comes first. The batcher gets send as its callback, so every transaction of
// this class reaches etcd through send.
SharedPool::SharedPool(EtcdConnection connection, std::string poolName)
    : poolName_(std::move(poolName)),
      layout_(poolName_),
      client_(std::move(connection), memberTimeout),
      instance_(newInstance()),
      batcher_([this](const std::vector<Compare>& guards, const std::vector<TxnOperation>& success,
                      const std::vector<TxnOperation>& failure) { return send(guards, success, failure); },
               transactionsInFlight, maxTransactionOperations) {}

// Stops and joins the three threads so that none of them runs after the object is gone. Without a
// prior follow no thread is joinable, and the joins are skipped.
SharedPool::~SharedPool() { stopFollowing(); }

// ---- Round trips ----

void SharedPool::noteAnswered(std::uint64_t microseconds, std::int64_t storeRevision) {
  // Every answer carries the member's clock. It is taken before the pool counts as
  // answering again, so that a server back from an outage serves no change on a clock
  // sample older than the outage.
  sampleClock();
  // True when an earlier failure had set staleSince_; clearing it ends the stale state, so
  // recovery is logged once per outage.
  bool recovered = false;
  {
    platform::MutexLock hold(mutex_);
    ++statistics_.roundTrips;
    statistics_.roundTripMicroseconds += microseconds;
    recovered = staleSince_.has_value();
    staleSince_.reset();
    // The highest revision seen only rises here. A heartbeat's lease grant reports 0 and cannot
    // lower it; only send and replaceViewLocked can move it back.
    knownRevision_ = std::max(knownRevision_, storeRevision);
  }
  if (recovered) sharedLog.warn("The shared pool %s answers again from etcd.", poolName_.c_str());
}

// Only the first failure after an answer stamps the wall time and logs. Later failures in the same
// outage are only counted.
void SharedPool::noteUnreachable(const std::string& why) {
  bool lost = false;
  {
    platform::MutexLock hold(mutex_);
    ++statistics_.unreachable;
    lost = !staleSince_.has_value();
    if (lost) staleSince_ = platform::currentTime();
  }
  if (lost) {
    sharedLog.error("The shared pool %s cannot be reached in etcd (%s): no grant, renewal or "
                    "return is answered until it can, and the status page shows the pool as "
                    "it was last seen.",
                    poolName_.c_str(), why.c_str());
  }
}

// A const read that still records the round trip or the failure, through const_cast. A
// StoreUnreachable is rethrown to the caller after it has been noted.
RangeReply SharedPool::readKey(const std::string& key) const {
  const auto started = Steady::now();
  try {
    RangeReply reply = client_.range(key, "", {});
    const_cast<SharedPool*>(this)->noteAnswered(microsecondsSince(started), reply.revision);
    return reply;
  } catch (const StoreUnreachable& e) {
    const_cast<SharedPool*>(this)->noteUnreachable(e.what());
    throw;
  }
}

// Every planned change is handed to the batcher, which reaches etcd through send below.
TxnReply SharedPool::commit(const std::vector<Compare>& guards, const std::vector<TxnOperation>& success,
                            const std::vector<TxnOperation>& failure) {
  return batcher_.commit(guards, success, failure);
}

// The transport step for the batcher. It also detects a store that went back, for example one
// whose knownRevision_ was 500 before the request but whose answer is at 420.
TxnReply SharedPool::send(const std::vector<Compare>& guards, const std::vector<TxnOperation>& success,
                          const std::vector<TxnOperation>& failure) {
  std::int64_t knownBefore = 0;
  {
    platform::MutexLock hold(mutex_);
    // Read before the request goes out, so a revision raised by a concurrent answer is not
    // mistaken for one this request should have seen.
    knownBefore = knownRevision_;
  }
  const auto started = Steady::now();
  TxnReply reply;
  try {
    reply = client_.transaction(guards, success, failure);
  } catch (const StoreUnreachable& e) {
    noteUnreachable(e.what());
    throw;
  }
  // An answer with the cluster's consent is never older than one received before the
  // request went out; when it is, etcd was restored from an older copy.
  if (reply.revision < knownBefore) {
    {
      platform::MutexLock hold(mutex_);
      ++statistics_.storeWentBack;
      knownRevision_ = reply.revision;
      reloadWanted_ = true;
    }
    // Ends the running watch. followLoop then reloads because reloadWanted_ is set, and the reload
    // replaces the whole view from the restored store.
    abortWatch_ = true;
    sharedLog.error("etcd's revision of the shared pool %s went back from %lld to %lld (was etcd "
                    "restored from an older copy?): the pool is read again.",
                    poolName_.c_str(), static_cast<long long>(knownBefore),
                    static_cast<long long>(reply.revision));
    // Thrown as unreachable, so a grant, renewal or ending treats the result as unknown and checks
    // through madeWrite or madeEnding.
    throw StoreUnreachable("etcd's revision went back");
  }
  noteAnswered(microsecondsSince(started), reply.revision);
  // A failed guard is only a conflict: the reply goes back with its failure reads for the caller
  // to apply and plan again.
  if (!reply.succeeded) {
    platform::MutexLock hold(mutex_);
    ++statistics_.conflicts;
  }
  return reply;
}

// ---- The view ----

void SharedPool::applyKeyLocked(const KeyValue& kv) {
  // Puts one key into the view by kind: settings, slot, identifier entry, policy generation or
  // policy text. Each branch ignores a value no newer than the one held, so a watch event that
  // arrives after this server already applied its own commit cannot roll the view back.
  if (kv.key == layout_.settingsKey()) {
    if (kv.modRevision <= settingsRevision_) return;
    settingsRevision_ = kv.modRevision;
    settings_ = settingsOfValue(kv.value);
  } else if (const std::optional<std::int64_t> slot = layout_.slotOfKey(kv.key)) {
    std::int64_t& known = slotRevisions_[*slot];
    // operator[] inserts 0 for a slot not seen before, so any positive revision is taken. A slot
    // missing from slots_ is also filled at an equal revision.
    if (kv.modRevision <= known && slots_.count(*slot) != 0) return;
    known = kv.modRevision;
    slots_[*slot] = kv.value;
  } else if (const std::optional<std::string> tokenId = layout_.tokenIdOfKey(kv.key)) {
    const auto it = entries_.find(*tokenId);
    if (it != entries_.end() && kv.modRevision <= it->second.modRevision) return;
    std::optional<PoolEntry> entry = entryOfValue(kv.value);
    // An entry value that does not decode is ignored, and any older entry stays in the view.
    if (!entry) return;
    // Goes through setEntryLocked so that seats_ counts the entry's seats once.
    setEntryLocked(*tokenId, Entry{std::move(*entry), kv.modRevision});
  } else if (kv.key == layout_.policyKey()) {
    if (kv.modRevision <= policyRevision_) return;
    policyRevision_ = kv.modRevision;
    // A generation that does not decode becomes -1, which takePolicyLocked reports as an
    // unreadable policy.
    policyGeneration_ = policyGenerationOfValue(kv.value).value_or(-1);
    takePolicyLocked();
  } else if (kv.key == layout_.policyTextKey()) {
    if (kv.modRevision <= policyTextRevision_) return;
    policyTextRevision_ = kv.modRevision;
    std::optional<PolicyText> text = policyTextOfValue(kv.value);
    // An unreadable text gets generation -1, so it can match only a policy key that is also
    // unreadable, and it is then reported as unreadable.
    policyTextGeneration_ = text ? text->generation : -1;
    policyText_ = text ? std::move(text->text) : std::string();
    takePolicyLocked();
  }
}

// Removes the old entry's seats from seats_ before replacing it and adds the new ones after, so
// seats_ always reflects the entries as they now stand.
void SharedPool::setEntryLocked(const std::string& tokenId, Entry entry) {
  auto it = entries_.find(tokenId);
  if (it == entries_.end()) {
    it = entries_.emplace(tokenId, std::move(entry)).first;
  } else {
    seats_.remove(tokenId, it->second.entry.lease, it->second.entry.seats);
    it->second = std::move(entry);
  }
  seats_.add(tokenId, it->second.entry.lease, it->second.entry.seats);
}

// An identifier not in the view is a no-op; otherwise its seats leave seats_ before the entry
// goes.
void SharedPool::eraseEntryLocked(const std::string& tokenId) {
  const auto it = entries_.find(tokenId);
  if (it == entries_.end()) return;
  seats_.remove(tokenId, it->second.entry.lease, it->second.entry.seats);
  entries_.erase(it);
}

// The policy's text reaches the view only through the watch or a whole read, in the
// pool's order, so when the view judges by a generation it holds every lease that began
// before it: the leases that hold none of its seats are all there (pool_seats.h).
void SharedPool::takePolicyLocked() {
  // changePolicy writes the text and the generation in one transaction, and their generations
  // match only once both have been applied.
  if (policyTextGeneration_ != policyGeneration_) return;  // the other key is still to come
  // Rules already built for this generation are kept. Generation 0 is what replaceViewLocked
  // leaves, so a reloaded view is rebuilt.
  if (policyGeneration_ == seats_.generation() && seats_.generation() != 0) return;
  policy::ParsedPolicy parsed = policy::parsePolicy(policyText_);
  // A negative generation means one of the two keys did not decode; parse errors mean this server
  // does not understand the text.
  policyUnreadable_ = policyGeneration_ < 0 || !parsed.errors.empty();
  if (policyUnreadable_) {
    // Every server checks the policy before it stores one; a server older than the
    // policy's words gets here. Judging without it would break its rules, so this
    // server answers no grant until it can read one.
    sharedLog.error("The seat policy of the shared pool %s cannot be read by this server (%s): it "
                    "answers no grant until the policy is one it reads.",
                    poolName_.c_str(),
                    parsed.errors.empty() ? "its key is damaged" : parsed.errors.front().message.c_str());
    // grant checks policyUnreadable_ and refuses to answer while it is set.
    seats_ = PoolSeats();
  } else {
    seats_ = PoolSeats(std::make_shared<const policy::SeatRules>(std::move(parsed.policy), policyText_),
                       policyGeneration_);
  }
  // Replacing seats_ drops its holdings, so the seats of every entry in the view are added back.
  for (const auto& [tokenId, entry] : entries_) seats_.add(tokenId, entry.entry.lease, entry.entry.seats);
}

// Applies a deletion only when it is newer than the value held. Clearing the settings revision to
// 0 lets any later put of that key apply.
void SharedPool::applyDeletionLocked(const std::string& key, std::int64_t revision) {
  if (key == layout_.settingsKey()) {
    if (revision > settingsRevision_) {
      settingsRevision_ = 0;
      settings_.reset();
    }
  } else if (const std::optional<std::int64_t> slot = layout_.slotOfKey(key)) {
    const auto known = slotRevisions_.find(*slot);
    // A deletion at revision 75 of a slot written at 80 is ignored, because the slot was written
    // again after it.
    if (known != slotRevisions_.end() && known->second >= revision) return;
    slots_.erase(*slot);
    slotRevisions_.erase(*slot);
  } else if (const std::optional<std::string> tokenId = layout_.tokenIdOfKey(key)) {
    const auto it = entries_.find(*tokenId);
    // An entry is removed only when it was written before the deletion; an entry at the same or a
    // later revision stays.
    if (it != entries_.end() && it->second.modRevision < revision) eraseEntryLocked(*tokenId);
  }
}

// Clears the whole view, including the policy generations, so that takePolicyLocked builds the
// rules again from the keys read.
void SharedPool::replaceViewLocked(const RangeReply& whole) {
  entries_.clear();
  slots_.clear();
  slotRevisions_.clear();
  settings_.reset();
  settingsRevision_ = 0;
  seats_ = PoolSeats();
  policyRevision_ = policyGeneration_ = policyTextRevision_ = policyTextGeneration_ = 0;
  policyText_.clear();
  policyUnreadable_ = false;
  for (const KeyValue& kv : whole.kvs) applyKeyLocked(kv);
  // load reads no slot keys, so slots_ is rebuilt from each entry's slot, with the value a slot
  // key holds: the identifier in hex.
  for (const auto& [tokenId, entry] : entries_) {
    slots_[entry.entry.slot] = hexOfTokenId(tokenId);
    slotRevisions_[entry.entry.slot] = entry.modRevision;
  }
  // The watch resumes at viewRevision_ + 1, so no change after the read is missed.
  viewRevision_ = whole.revision;
  knownRevision_ = std::max(knownRevision_, whole.revision);
  // Wakes grants and policy changes that wait for the view to reach a revision.
  viewAdvanced_.notify_all();
}

// A pool without a settings key is served with default settings.
SharedSettings SharedPool::settingsLocked() const { return settings_.value_or(SharedSettings()); }

void SharedPool::load() {
  // The identifier keys name their slots and seats, so those keys need not be read: half
  // the keys of the pool. The settings and the policy are read at the same revision.
  const auto started = Steady::now();
  RangeReply whole;
  try {
    whole = client_.rangePrefix(layout_.idsPrefix());
    EtcdClient::RangeOptions atTheSameRevision;
    atTheSameRevision.revision = whole.revision;
    // Each of these keys is read at the revision of the prefix read, so the view is one snapshot
    // of the store. A missing key adds nothing.
    for (const std::string& key : {layout_.settingsKey(), layout_.policyKey(), layout_.policyTextKey()}) {
      const RangeReply read = client_.range(key, "", atTheSameRevision);
      whole.kvs.insert(whole.kvs.end(), read.kvs.begin(), read.kvs.end());
    }
  } catch (const StoreUnreachable& e) {
    noteUnreachable(e.what());
    throw;
  }
  // Called before the mutex is taken, because noteAnswered takes the mutex itself.
  noteAnswered(microsecondsSince(started), whole.revision);
  {
    platform::MutexLock hold(mutex_);
    replaceViewLocked(whole);
    // Cleared only after a whole read has succeeded, so a failed load leaves the reload pending.
    reloadWanted_ = false;
  }
}

// Copies the leases under the mutex and sorts them outside it. The stable sort keeps map order
// among leases issued in the same second.
std::vector<TokenLease> SharedPool::leases() const {
  std::vector<TokenLease> leases;
  {
    platform::MutexLock hold(mutex_);
    leases.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) leases.push_back(entry.entry.lease);
  }
  std::stable_sort(leases.begin(), leases.end(),
                   [](const TokenLease& a, const TokenLease& b) { return a.issuedAt < b.issuedAt; });
  return leases;
}

SharedSettings SharedPool::settings() const {
  platform::MutexLock hold(mutex_);
  return settingsLocked();
}

std::size_t SharedPool::leaseCount() const {
  platform::MutexLock hold(mutex_);
  return entries_.size();
}

std::optional<std::int64_t> SharedPool::staleSince() const {
  platform::MutexLock hold(mutex_);
  return staleSince_;
}

PoolStatistics SharedPool::statistics() const {
  PoolStatistics statistics;
  {
    platform::MutexLock hold(mutex_);
    statistics = statistics_;
  }
  // The joined-change count is kept by the batcher, not under this mutex, so it is merged here.
  statistics.joinedChanges = batcher_.statistics().joinedChanges;
  return statistics;
}

// ---- The clock ----

void SharedPool::sampleClock() {
  // Uses the clock carried by the client's last answer; without one, the earlier state stands.
  const std::optional<ClockSample> sample = client_.lastClockSample();
  if (!sample) return;
  // The member's Date is cut to the second: its clock was in [memberTime, memberTime + 1).
  const std::int64_t skew = sample->localTime - sample->memberTime;
  // The window is one second wider below. The member's time is truncated to the second, so its
  // real clock may be up to a second later than memberTime, and skew may read up to one second
  // further negative.
  const bool agrees = skew >= -clockTolerance - 1 && skew <= clockTolerance;
  bool changed = false;
  {
    platform::MutexLock hold(mutex_);
    // A change is logged when agreement flips and there was an earlier sample, or when the first
    // sample already disagrees; a first sample that agrees stays quiet.
    changed = agrees != clockAgrees_ && (clockSampledAt_.has_value() || !agrees);
    if (changed && !agrees) ++statistics_.clockDisagreements;
    clockAgrees_ = agrees;
    clockSampledAt_ = sample->taken;
    // The wall clock's offset from the steady clock at this sample; clockTrustedLocked compares it
    // with the offset later on to detect a step of the wall clock.
    clockOffsetAtSample_ = sample->localTime - steadySeconds();
    statistics_.clockSkewSeconds = skew;
  }
  if (!changed) return;
  if (agrees) {
    sharedLog.warn("The clock of this server agrees with etcd's again (within %lld s): it serves "
                   "the shared pool %s again.",
                   static_cast<long long>(clockTolerance), poolName_.c_str());
  } else {
    sharedLog.error("The clock of this server is %lld s %s etcd's, more than the %lld s the shared "
                    "pool %s allows: it answers no grant, renewal or return and ends no lease "
                    "until the clocks agree.",
                    static_cast<long long>(std::llabs(skew)), skew > 0 ? "ahead of" : "behind",
                    static_cast<long long>(clockTolerance), poolName_.c_str());
  }
}

// Trusted only when the last sample agreed, is at most clockSampleLife old and the wall clock has
// not stepped since. For example, an offset of 1000 at the sample and 1003 now fails.
bool SharedPool::clockTrustedLocked() const {
  if (!clockAgrees_ || !clockSampledAt_) return false;
  if (Steady::now() - *clockSampledAt_ > clockSampleLife) return false;
  const std::int64_t offsetNow = platform::currentTime() - steadySeconds();
  return std::llabs(offsetNow - clockOffsetAtSample_) <= clockStepTolerance;
}

bool SharedPool::clockTrusted() const {
  platform::MutexLock hold(mutex_);
  return clockTrustedLocked();
}

// Checked at the start of every planning pass: the deadline first, then the fence, then the clock.
// Each check throws StoreUnreachable, so a loop never spins past its deadline. Missing settings
// count as serving.
void SharedPool::checkServingLocked(Steady::time_point deadline) const {
  if (Steady::now() > deadline) {
    throw StoreUnreachable("the change could not be committed within " +
                           std::to_string(requestDeadline.count()) + " s");
  }
  if (settings_ && settings_->status != PoolStatus::serving) {
    throw StoreUnreachable("the pool is fenced while vornctl migrate moves it");
  }
  if (!clockTrustedLocked()) {
    throw StoreUnreachable("this server's clock is not known to agree with etcd's");
  }
}

// ---- Planning helpers ----

std::string SharedPool::nextWriter() { return instance_ + ":" + std::to_string(++writes_); }

// Returns a slot below size that is neither in the view nor held by a plan in flight on this
// server, or -1 when there is none or size is not positive.
std::int64_t SharedPool::freeSlotLocked(std::int64_t size) const {
  if (size <= 0) return -1;
  // Start at a random slot so that the servers of a pool seldom reach for the same one.
  static thread_local std::minstd_rand random{std::random_device{}()};
  const std::int64_t start = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(size));
  // The probe stops early once it has looked past as many slots as are taken. For example, with 3
  // slots in the view and 1 in flight, it breaks after probing start+5.
  for (std::int64_t n = 0; n < size; ++n) {
    const std::int64_t slot = (start + n) % size;
    if (slots_.count(slot) == 0 && slotsInFlight_.count(slot) == 0) return slot;
    // Past the taken slots there is nothing to skip: the view holds at most as many
    // slots as leases.
    if (n > static_cast<std::int64_t>(slots_.size() + slotsInFlight_.size())) break;
  }
  return -1;
}

// Guards that no slot key lies at or above size, leaving out the caller's own slot. With size 10
// and except 12, it guards [10,12) and [13,end); with except -1, it guards [10,end).
std::vector<Compare> SharedPool::highSlotsFree(std::int64_t size, std::int64_t except) const {
  if (except < size) return {Compare::absent(layout_.slotKey(size), layout_.slotsEnd())};
  std::vector<Compare> guards;
  if (except > size) guards.push_back(Compare::absent(layout_.slotKey(size), layout_.slotKey(except)));
  guards.push_back(Compare::absent(layout_.slotKey(except + 1), layout_.slotsEnd()));
  return guards;
}

// Applies the failure branch's reads; a read without a reply is skipped.
void SharedPool::applyReadsLocked(const TxnReply& reply) {
  for (const std::optional<RangeReply>& read : reply.reads) {
    if (read) {
      for (const KeyValue& kv : read->kvs) applyKeyLocked(kv);
    }
  }
}

// Counts the slot keys with a quorum read and returns the count together with the revision it was
// taken at, so a caller can wait for the view to reach that revision.
std::int64_t SharedPool::confirmedSlotCount(std::int64_t& revision) {
  const auto started = Steady::now();
  RangeReply reply;
  try {
    EtcdClient::RangeOptions options;
    options.countOnly = true;
    reply = client_.range(layout_.slotsPrefix(), layout_.slotsEnd(), options);
  } catch (const StoreUnreachable& e) {
    noteUnreachable(e.what());
    throw;
  }
  noteAnswered(microsecondsSince(started), reply.revision);
  revision = reply.revision;
  return reply.count;
}

// Settles an unknown outcome. It walks the identifier key's history from the newest version back
// while versions are newer than the plan; a version carrying this writer tag proves the change
// committed. For example, with a plan at 100, a version at 130 by another writer and one at 115 by
// this one, the result is true.
bool SharedPool::madeWrite(const std::string& tokenId, const std::string& writer,
                           std::int64_t plannedRevision) {
  {
    platform::MutexLock hold(mutex_);
    ++statistics_.ambiguous;
  }
  const std::string key = layout_.idKey(tokenId);
  const auto until = Steady::now() + requestDeadline;
  while (Steady::now() < until) {
    try {
      RangeReply now = readKey(key);
      // Walk the key's history back to the revision the change was planned on.
      while (!now.kvs.empty() && now.kvs.front().modRevision > plannedRevision) {
        const KeyValue& kv = now.kvs.front();
        const std::optional<PoolEntry> entry = entryOfValue(kv.value);
        if (entry && entry->writer == writer) {
          platform::MutexLock hold(mutex_);
          applyKeyLocked(kv);
          return true;
        }
        EtcdClient::RangeOptions earlier;
        // Reads the key as it stood just before the version examined. Revision 0 or below has no
        // earlier state, so the walk ends as not made.
        earlier.revision = kv.modRevision - 1;
        if (earlier.revision <= 0) break;
        now = client_.range(key, "", earlier);
      }
      return false;
    } catch (const StoreRefused& e) {
      // A refused read leaves the outcome unknown, so it is reported as unreachable and the
      // request fails instead of writing twice.
      throw StoreUnreachable(std::string("whether the change was made cannot be told: ") + e.what());
    } catch (const StoreUnreachable&) {
      // Retries every 200 ms until the deadline; a stop ends the retries at once.
      if (!pause(std::chrono::milliseconds(200))) break;
    }
  }
  throw StoreUnreachable("whether the change was made cannot be told: etcd does not answer");
}

// The receipt key is unique to one ending and is written only by its success branch, so its
// presence proves the ending committed. It lives on the heartbeat's short etcd lease.
bool SharedPool::madeEnding(const std::string& receipt) {
  {
    platform::MutexLock hold(mutex_);
    ++statistics_.ambiguous;
  }
  const auto until = Steady::now() + requestDeadline;
  while (Steady::now() < until) {
    try {
      return !readKey(receipt).kvs.empty();
    } catch (const StoreUnreachable&) {
      if (!pause(std::chrono::milliseconds(200))) break;
    }
  }
  throw StoreUnreachable("whether the change was made cannot be told: etcd does not answer");
}

// ---- The operations ----

GrantOutcome SharedPool::grant(const TokenLease& lease) {
  // One deadline bounds every pass of the loop below; checkServingLocked enforces it.
  const auto deadline = Steady::now() + requestDeadline;
  const std::string idKey = layout_.idKey(lease.tokenId);
  std::int64_t arrival = 0;
  {
    platform::MutexLock hold(mutex_);
    // The newest revision known when the request arrived; an entry for this identifier written
    // after it belongs to a newer request.
    arrival = std::max(knownRevision_, viewRevision_);
  }
  // One writer tag for every attempt of this grant, so madeWrite recognizes whichever attempt
  // committed.
  const std::string writer = nextWriter();
  TokenLease granting = lease;
  // A rule's refusal is answered once the view holds every change up to this revision,
  // read with the quorum's consent; 0: not read yet.
  std::int64_t refusalConfirmedAt = 0;
  // Each pass plans from the view as it now stands; every continue plans again.
  for (;;) {
    std::optional<Entry> earlier;
    std::int64_t size = 0, settingsRevision = 0, policyRevision = 0, slot = -1;
    bool full = false;
    std::optional<std::string> refusingRule;
    SeatPlan seats;
    seats.ready = true;
    std::vector<SeatMove> moves;
    std::vector<std::string> newSeats;
    {
      platform::MutexLock hold(mutex_);
      checkServingLocked(deadline);
      const SharedSettings settings = settingsLocked();
      // A client on the wrong app version is refused without any write.
      if (!settings.requiredAppVersion.empty() && lease.appVersion != settings.requiredAppVersion) {
        GrantOutcome refused;
        refused.versionRefused = true;
        refused.lease = lease;
        return refused;
      }
      granting.dayNumber = dayNumberOf(settings.dateValue);
      size = settings.tokenCount;
      settingsRevision = settingsRevision_;
      if (const auto it = entries_.find(lease.tokenId); it != entries_.end()) earlier = it->second;
      if (earlier && earlier->modRevision > arrival) {
        // The client has a lease made or renewed after this request arrived (granted by
        // another server while this one waited): this request is the older, and drops.
        throw StoreUnreachable("a newer lease of the identifier was made while the grant waited");
      }
      if (policyUnreadable_) throw StoreUnreachable("this server cannot read the pool's seat policy");
      // The policy key is newer than the rules built so far. The pass waits up to 200 ms for the
      // watch to bring the text, then plans again.
      if (policyGeneration_ != seats_.generation()) {
        // A new policy whose text the watch has not brought yet.
        viewAdvanced_.wait_until(mutex_, std::min(deadline, Steady::now() + std::chrono::milliseconds(200)));
        continue;
      }
      policyRevision = policyRevision_;
      // Judged as on a server of its own: without the lease the grant would replace.
      const std::vector<std::string> earlierSeats = earlier ? earlier->entry.seats : std::vector<std::string>();
      // The earlier lease's seats leave seats_ for the judgment only and are put back further
      // down, before the mutex is released.
      if (earlier) seats_.remove(lease.tokenId, earlier->entry.lease, earlierSeats);
      const std::int64_t leasesOut = static_cast<std::int64_t>(entries_.size()) - (earlier ? 1 : 0);
      const policy::Verdict verdict = seats_.judge(granting, size, leasesOut);
      if (verdict.rule) {
        refusingRule = seats_.rules().policy().rules[*verdict.rule].name();
      } else if (verdict.granted) {
        seats = seats_.plan(granting, size, earlierSeats, seatsInFlight_);
        // When seats must be moved first, at most 4 moves are asked for in one pass.
        if (!seats.ready) moves = seats_.movesWanted(size, 4);
      }
      if (earlier) seats_.add(lease.tokenId, earlier->entry.lease, earlierSeats);
      // A rule's refusal is answered only on a pass after the quorum read below, once the view has
      // reached that read's revision.
      if (refusingRule && refusalConfirmedAt != 0 && viewRevision_ >= refusalConfirmedAt) {
        GrantOutcome refused;
        refused.lease = granting;
        refused.refusingRule = refusingRule;
        return refused;
      }
      if (!refusingRule && seats.ready) {
        const std::int64_t own = earlier ? earlier->entry.slot : -1;
        // The client's own slot is kept when it lies inside the pool; otherwise a free slot is
        // chosen, or -1.
        slot = own >= 0 && own < size ? own : freeSlotLocked(size);
        bool highTaken = false;  // a lease above a pool made smaller, which no grant may join
        // Any taken slot at or above size, other than the client's own, blocks the grant until the
        // reaper or a renewal moves it down.
        for (auto it = slots_.lower_bound(size); it != slots_.end() && !highTaken; ++it) {
          highTaken = it->first != own;
        }
        full = slot < 0 || highTaken || !verdict.granted;
        // Reserves the slot and the new seats, so concurrent plans on this server skip them. They
        // are released once the commit has answered or failed.
        if (!full && slot != own) slotsInFlight_.insert(slot);
        if (!full) {
          for (const std::string& seat : seats.seats) {
            if (std::find(earlierSeats.begin(), earlierSeats.end(), seat) != earlierSeats.end()) continue;
            newSeats.push_back(seat);
            seatsInFlight_.insert(seat);
          }
        }
      }
    }
    if (refusingRule) {
      // The view may be behind the pool: the refusal stands once the view has caught up
      // with a revision the quorum confirms, and a server cut off from it refuses nothing.
      refusalConfirmedAt = std::max<std::int64_t>(1, readKey(layout_.policyKey()).revision);
      platform::MutexLock hold(mutex_);
      const auto until = std::min(deadline, Steady::now() + std::chrono::milliseconds(500));
      while (viewRevision_ < refusalConfirmedAt && Steady::now() < until) viewAdvanced_.wait_until(mutex_, until);
      // A view still behind after 500 ms is read again as a whole by the follower.
      if (viewRevision_ < refusalConfirmedAt) reloadWanted_ = true;
      continue;
    }
    if (!seats.ready) {
      // The rules allow the grant, but seats are still to be moved (a reservation's
      // lease in a general seat, a pool made smaller) or the view is behind.
      for (const SeatMove& move : moves) moveSeat(move);
      platform::MutexLock hold(mutex_);
      const auto until = std::min(deadline, Steady::now() + std::chrono::milliseconds(moves.empty() ? 200 : 20));
      viewAdvanced_.wait_until(mutex_, until);
      continue;
    }
    const bool earlierRunOut = earlier && earlier->entry.lease.isExpiredAt(platform::currentTime());
    if (full) {
      std::int64_t revision = 0;
      // The slot keys counted by the quorum decide fullness. For example, with size 10 and 10 slot
      // keys, one of them the client's earlier lease, 9 < 10, so the grant is not refused and the
      // pass waits for the view.
      const std::int64_t taken = confirmedSlotCount(revision);
      if (taken - (earlier ? 1 : 0) >= size) {
        GrantOutcome refused;
        refused.lease = granting;
        if (earlier) {
          // As on a server of its own, a refused client's earlier lease ends.
          refused.earlier = endLease(lease.tokenId, earlier->entry.lease.issuedAt, false);
          refused.earlierHadRunOut = earlierRunOut;
        }
        return refused;
      }
      // The view is behind the pool, or leases still sit in slots above a pool made
      // smaller and are being moved down: wait for the watch a moment, then plan again.
      platform::MutexLock hold(mutex_);
      const auto until = std::min(deadline, Steady::now() + std::chrono::milliseconds(500));
      while (viewRevision_ < revision && Steady::now() < until) viewAdvanced_.wait_until(mutex_, until);
      if (viewRevision_ < revision) reloadWanted_ = true;
      continue;
    }
    const std::int64_t own = earlier ? earlier->entry.slot : -1;
    const std::vector<std::string> earlierSeats = earlier ? earlier->entry.seats : std::vector<std::string>();
    PoolEntry made{granting, slot, writer, seats.seats};
    // A client's own slot above the pool is left out of the high-slot guard, because this change
    // moves it.
    std::vector<Compare> guards = highSlotsFree(size, own >= size ? own : -1);
    guards.push_back(Compare::unchangedSince(layout_.settingsKey(), settingsRevision));
    guards.push_back(Compare::unchangedSince(layout_.policyKey(), policyRevision));
    // Guards the identifier key at the revision the plan saw, or 0 when the view held no entry.
    guards.push_back(Compare::unchangedSince(idKey, earlier ? earlier->modRevision : 0));
    std::vector<TxnOperation> success;
    success.push_back(TxnOperation::put(idKey, entryValue(made)));
    // A new slot is guarded absent and written; the old one is deleted in the same change.
    if (slot != own) {
      guards.push_back(Compare::absent(layout_.slotKey(slot)));
      success.push_back(TxnOperation::put(layout_.slotKey(slot), hexOfTokenId(lease.tokenId)));
      if (own >= 0) success.push_back(TxnOperation::remove(layout_.slotKey(own)));
    }
    for (const std::string& seat : newSeats) {
      guards.push_back(Compare::absent(layout_.seatKey(seat)));
      success.push_back(TxnOperation::put(layout_.seatKey(seat), hexOfTokenId(lease.tokenId)));
    }
    // Seats of the earlier lease that the new plan drops are deleted.
    for (const std::string& seat : earlierSeats) {
      if (std::find(seats.seats.begin(), seats.seats.end(), seat) == seats.seats.end()) {
        success.push_back(TxnOperation::remove(layout_.seatKey(seat)));
      }
    }
    // Each space with a ceiling gets guards that its seats at or above the ceiling are free,
    // leaving out the seats this change deletes.
    for (const auto& [space, ceiling] : seats.freeFrom) {
      for (Compare& guard : seatsFreeFrom(space, ceiling, earlierSeats)) guards.push_back(std::move(guard));
    }
    // On a failed guard these reads refresh the identifier, the chosen slot, the settings, the
    // policy and the high slots before the next pass.
    const std::vector<TxnOperation> failure = {
        TxnOperation::read(idKey), TxnOperation::read(layout_.slotKey(slot)),
        TxnOperation::read(layout_.settingsKey()), TxnOperation::read(layout_.policyKey()),
        TxnOperation::read(layout_.slotKey(size), layout_.slotsEnd())};
    const GrantOutcome granted{true, false, granting,
                               earlier ? std::optional<TokenLease>(earlier->entry.lease) : std::nullopt,
                               earlierRunOut, std::nullopt};
    TxnReply reply;
    bool committed = false;
    try {
      reply = commit(guards, success, failure);
      committed = reply.succeeded;
    } catch (const StoreUnreachable&) {
      {
        // Reservations are released before madeWrite, which may take until the deadline.
        platform::MutexLock hold(mutex_);
        slotsInFlight_.erase(slot);
        for (const std::string& seat : newSeats) seatsInFlight_.erase(seat);
      }
      // Not made: plan again from the start. Made: the grant stands as planned.
      if (!madeWrite(lease.tokenId, writer, earlier ? earlier->modRevision : 0)) continue;
      return granted;
    }
    platform::MutexLock hold(mutex_);
    slotsInFlight_.erase(slot);
    for (const std::string& seat : newSeats) seatsInFlight_.erase(seat);
    if (!committed) {
      applyReadsLocked(reply);
      continue;
    }
    // The commit goes into the view at once, so the next call plans on it. When the watch brings
    // the same revision later, it is ignored.
    applyKeyLocked(KeyValue{idKey, entryValue(made), 0, reply.revision, 0});
    applyKeyLocked(KeyValue{layout_.slotKey(slot), hexOfTokenId(lease.tokenId), 0, reply.revision, 0});
    // The slot left behind is deleted in the view at the commit's revision.
    if (own >= 0 && own != slot) applyDeletionLocked(layout_.slotKey(own), reply.revision);
    return granted;
  }
}

// Builds absent-range guards above a ceiling that skip the leaving seats. With ceiling 3 and
// leaving seats 4 and 6, it guards [3,4), [5,6) and [7,end).
std::vector<Compare> SharedPool::seatsFreeFrom(const std::string& space, std::int64_t ceiling,
                                               const std::vector<std::string>& leaving) const {
  // The seats of `leaving` in the space at or above the ceiling are deleted by the same
  // change, so the guard leaves them out.
  std::vector<std::int64_t> skipped;
  for (const std::string& seat : leaving) {
    if (PoolSeats::spaceOf(seat) == space && PoolSeats::indexOf(seat) >= ceiling) {
      skipped.push_back(PoolSeats::indexOf(seat));
    }
  }
  std::sort(skipped.begin(), skipped.end());
  std::vector<Compare> guards;
  // A negative ceiling starts the range at seat 0.
  std::int64_t from = std::max<std::int64_t>(0, ceiling);
  for (const std::int64_t index : skipped) {
    if (index > from) {
      guards.push_back(Compare::absent(layout_.seatKey(PoolSeats::seatName(space, from)),
                                       layout_.seatKey(PoolSeats::seatName(space, index))));
    }
    from = index + 1;
  }
  guards.push_back(Compare::absent(layout_.seatKey(PoolSeats::seatName(space, from)),
                                   layout_.seatKey(PoolSeats::spaceEnd(space))));
  return guards;
}

// Moves one seat of a lease in at most three attempts. It returns quietly when the lease is gone
// or no longer holds the seat; an exception from the commit reaches the caller.
void SharedPool::moveSeat(const SeatMove& move) {
  const std::string idKey = layout_.idKey(move.tokenId);
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::optional<Entry> held;
    {
      platform::MutexLock hold(mutex_);
      const auto it = entries_.find(move.tokenId);
      if (it == entries_.end()) return;
      held = it->second;
    }
    PoolEntry moved = held->entry;
    const auto seat = std::find(moved.seats.begin(), moved.seats.end(), move.from);
    if (seat == moved.seats.end()) return;
    *seat = move.to;
    moved.writer = nextWriter();
    // Guards that the identifier is unchanged and the target seat is free. The entry, the old seat
    // key and the new seat key change together.
    const TxnReply reply = commit(
        {Compare::unchangedSince(idKey, held->modRevision), Compare::absent(layout_.seatKey(move.to))},
        {TxnOperation::put(idKey, entryValue(moved)), TxnOperation::remove(layout_.seatKey(move.from)),
         TxnOperation::put(layout_.seatKey(move.to), hexOfTokenId(move.tokenId))},
        {TxnOperation::read(idKey)});
    platform::MutexLock hold(mutex_);
    if (reply.succeeded) {
      applyKeyLocked(KeyValue{idKey, entryValue(moved), 0, reply.revision, 0});
      return;
    }
    applyReadsLocked(reply);
  }
}

std::optional<TokenLease> SharedPool::renew(const std::string& tokenId, std::int64_t issuedAt,
                                            std::int64_t expiresAt) {
  // One deadline and one writer tag cover every attempt, as in grant.
  const auto deadline = Steady::now() + requestDeadline;
  const std::string idKey = layout_.idKey(tokenId);
  const std::string writer = nextWriter();
  bool confirmed = false;
  for (;;) {
    std::optional<Entry> held;
    std::int64_t slot = -1;
    {
      platform::MutexLock hold(mutex_);
      checkServingLocked(deadline);
      const auto it = entries_.find(tokenId);
      // Only the same issue of the lease is renewed; a replaced lease reads as not held.
      if (it != entries_.end() && it->second.entry.lease.issuedAt == issuedAt) held = it->second;
      // A lease already run out on the wall clock is not renewed.
      if (held && held->entry.lease.isExpiredAt(platform::currentTime())) return std::nullopt;
      if (held) {
        // A lease in a slot above a pool made smaller moves down when there is room.
        const std::int64_t size = settingsLocked().tokenCount;
        slot = held->entry.slot;
        // A lease above the pool moves to a free lower slot when there is one; otherwise it keeps
        // its slot.
        if (slot >= size) {
          const std::int64_t lower = freeSlotLocked(size);
          if (lower >= 0) {
            slot = lower;
            slotsInFlight_.insert(slot);
          }
        }
      }
    }
    if (!held) {
      // The view may not hold a lease another server granted a moment ago: one read of
      // its key tells.
      if (confirmed) return std::nullopt;
      const RangeReply read = readKey(idKey);
      platform::MutexLock hold(mutex_);
      for (const KeyValue& kv : read.kvs) applyKeyLocked(kv);
      confirmed = true;
      continue;
    }
    const std::int64_t own = held->entry.slot;
    // Keeps the lease and its seats, with the new expiry and this renewal's writer tag.
    PoolEntry renewed{held->entry.lease, slot, writer, held->entry.seats};
    renewed.lease.expiresAt = expiresAt;
    std::vector<Compare> guards = {Compare::unchangedSince(idKey, held->modRevision)};
    std::vector<TxnOperation> success = {TxnOperation::put(idKey, entryValue(renewed))};
    if (slot != own) {
      guards.push_back(Compare::absent(layout_.slotKey(slot)));
      success.push_back(TxnOperation::put(layout_.slotKey(slot), hexOfTokenId(tokenId)));
      // When the slot changes, the old slot key is deleted in the same change.
      success.push_back(TxnOperation::remove(layout_.slotKey(own)));
    }
    TxnReply reply;
    try {
      reply = commit(guards, success, {TxnOperation::read(idKey), TxnOperation::read(layout_.slotKey(slot))});
    } catch (const StoreUnreachable&) {
      {
        platform::MutexLock hold(mutex_);
        slotsInFlight_.erase(slot);
      }
      if (!madeWrite(tokenId, writer, held->modRevision)) continue;
      // Returns the lease as held before this renewal, with its earlier expiresAt.
      return held->entry.lease;
    }
    platform::MutexLock hold(mutex_);
    slotsInFlight_.erase(slot);
    if (!reply.succeeded) {
      applyReadsLocked(reply);
      continue;
    }
    applyKeyLocked(KeyValue{idKey, entryValue(renewed), 0, reply.revision, 0});
    if (slot != own) {
      applyKeyLocked(KeyValue{layout_.slotKey(slot), hexOfTokenId(tokenId), 0, reply.revision, 0});
      applyDeletionLocked(layout_.slotKey(own), reply.revision);
    }
    return held->entry.lease;
  }
}

// Ends the lease only if it is the issue with this issuedAt.
std::optional<TokenLease> SharedPool::end(const std::string& tokenId, std::int64_t issuedAt) {
  return endLease(tokenId, issuedAt, false);
}

// Ends whatever lease the identifier holds.
std::optional<TokenLease> SharedPool::release(const std::string& tokenId) {
  return endLease(tokenId, std::nullopt, false);
}

// Ends a lease by deleting its identifier, slot and seat keys under a guard on the identifier's
// revision. With onlyIfRunOut, it ends only a lease past its expiry plus expiryMargin and does not
// read a missing one from etcd.
std::optional<TokenLease> SharedPool::endLease(const std::string& tokenId,
                                               std::optional<std::int64_t> issuedAt,
                                               bool onlyIfRunOut) {
  const auto deadline = Steady::now() + requestDeadline;
  const std::string idKey = layout_.idKey(tokenId);
  bool confirmed = false;
  for (;;) {
    std::optional<Entry> held;
    std::int64_t lease = 0;
    {
      platform::MutexLock hold(mutex_);
      checkServingLocked(deadline);
      const auto it = entries_.find(tokenId);
      if (it != entries_.end() && (!issuedAt || it->second.entry.lease.issuedAt == *issuedAt)) {
        held = it->second;
      }
      if (held && onlyIfRunOut &&
          held->entry.lease.expiresAt + expiryMargin >= platform::currentTime()) {
        return std::nullopt;
      }
      // The receipt lives on the heartbeat's etcd lease, so it vanishes by itself within
      // shortLivedSeconds.
      lease = receiptLease_;
    }
    if (!held) {
      if (confirmed || onlyIfRunOut) return std::nullopt;
      const RangeReply read = readKey(idKey);
      platform::MutexLock hold(mutex_);
      for (const KeyValue& kv : read.kvs) applyKeyLocked(kv);
      confirmed = true;
      continue;
    }
    // Instance and counter make the receipt key unique; writes_ is the same counter nextWriter
    // uses.
    const std::string receipt = layout_.receiptKey(instance_, ++writes_);
    std::vector<TxnOperation> ending = {TxnOperation::remove(idKey),
                                        TxnOperation::remove(layout_.slotKey(held->entry.slot)),
                                        TxnOperation::put(receipt, "", lease)};
    // Every seat key of the lease is deleted in the same change.
    for (const std::string& seat : held->entry.seats) ending.push_back(TxnOperation::remove(layout_.seatKey(seat)));
    TxnReply reply;
    try {
      reply = commit({Compare::unchangedSince(idKey, held->modRevision)}, ending, {TxnOperation::read(idKey)});
    } catch (const StoreUnreachable&) {
      if (!madeEnding(receipt)) continue;
      platform::MutexLock hold(mutex_);
      eraseEntryLocked(tokenId);
      return held->entry.lease;
    }
    platform::MutexLock hold(mutex_);
    if (!reply.succeeded) {
      applyReadsLocked(reply);
      // An identifier key that the failure read found absent is deleted in the view, so the next
      // pass finds nothing to end.
      if (reply.reads.empty() || !reply.reads.front() || reply.reads.front()->kvs.empty()) {
        applyDeletionLocked(idKey, reply.revision);
      }
      continue;
    }
    // The ending is applied to the view at once; the later watch deletions are then no-ops.
    applyDeletionLocked(idKey, reply.revision);
    applyDeletionLocked(layout_.slotKey(held->entry.slot), reply.revision);
    return held->entry.lease;
  }
}

// Read-modify-write of the settings key by quorum read, retried until the guard holds or the
// deadline passes. An unchanged value is returned without a write, unless the key is missing; no
// checkServingLocked applies here.
SharedSettings SharedPool::changeSettings(const std::function<void(SharedSettings&)>& change) {
  const auto deadline = Steady::now() + requestDeadline;
  for (;;) {
    if (Steady::now() > deadline) throw StoreUnreachable("the settings kept changing under every attempt");
    const RangeReply read = readKey(layout_.settingsKey());
    SharedSettings current;
    std::int64_t revision = 0;
    if (!read.kvs.empty()) {
      revision = read.kvs.front().modRevision;
      current = settingsOfValue(read.kvs.front().value).value_or(SharedSettings());
    }
    SharedSettings changed = current;
    change(changed);
    // A missing key (revision 0) is always written, even with defaults, so the pool gets a
    // settings key.
    if (changed == current && revision != 0) return current;
    const std::string value = settingsValue(changed);
    const TxnReply reply = commit({Compare::unchangedSince(layout_.settingsKey(), revision)},
                                  {TxnOperation::put(layout_.settingsKey(), value)}, {});
    if (!reply.succeeded) continue;
    platform::MutexLock hold(mutex_);
    applyKeyLocked(KeyValue{layout_.settingsKey(), value, 0, reply.revision, 0});
    return changed;
  }
}

void SharedPool::changePolicy(const policy::SeatRules& rules) {
  const auto deadline = Steady::now() + requestDeadline;
  for (;;) {
    if (Steady::now() > deadline) throw StoreUnreachable("the policy kept changing under every attempt");
    const RangeReply read = readKey(layout_.policyKey());
    std::int64_t revision = 0, generation = 0;
    if (!read.kvs.empty()) {
      revision = read.kvs.front().modRevision;
      generation = policyGenerationOfValue(read.kvs.front().value).value_or(0);
    }
    // Both keys in one transaction; a grant planned on the earlier policy fails its guard
    // on the policy key and is judged again.
    const TxnReply reply = commit({Compare::unchangedSince(layout_.policyKey(), revision)},
                                  {TxnOperation::put(layout_.policyTextKey(), policyTextValue(generation + 1, rules.text())),
                                   TxnOperation::put(layout_.policyKey(), policyValue(generation + 1))},
                                  {});
    if (!reply.succeeded) continue;
    // A following server judges by it once its watch brings it, with every change
    // before it.
    if (!follower_.joinable()) return;
    platform::MutexLock hold(mutex_);
    while (viewRevision_ < reply.revision && Steady::now() < deadline) viewAdvanced_.wait_until(mutex_, deadline);
    return;
  }
}

PoolPolicy SharedPool::policy() {
  platform::MutexLock hold(mutex_);
  const std::int64_t size = settingsLocked().tokenCount;
  // A snapshot, taken under one hold of the mutex, of the shared rules, the holdings for the
  // current size, the size and the lease count.
  return PoolPolicy{seats_.sharedRules(), seats_.holdings(size), size, entries_.size()};
}

// ---- Following, heartbeat, expiry ----

void SharedPool::follow(Listener& listener) {
  // The listener is held by reference in the threads, so it must outlive stopFollowing.
  stop_ = false;
  abortWatch_ = false;
  follower_ = std::thread([this, &listener] { followLoop(listener); });
  heartbeat_ = std::thread([this] { heartbeatLoop(); });
  reaper_ = std::thread([this, &listener] { reapLoop(listener); });
}

void SharedPool::stopFollowing() {
  {
    platform::MutexLock hold(mutex_);
    stop_ = true;
    abortWatch_ = true;
  }
  // Wakes every pause, so the loops see stop_ and return.
  stopping_.notify_all();
  if (follower_.joinable()) follower_.join();
  if (heartbeat_.joinable()) heartbeat_.join();
  if (reaper_.joinable()) reaper_.join();
}

// Sleeps for the duration unless stopped; returns false once stop_ is set, which ends the loops
// that call it.
bool SharedPool::pause(std::chrono::milliseconds duration) {
  platform::MutexLock hold(mutex_);
  const auto until = Steady::now() + duration;
  while (!stop_ && Steady::now() < until) stopping_.wait_until(mutex_, until);
  return !stop_;
}

void SharedPool::followLoop(Listener& listener) {
  SharedSettings told;
  {
    platform::MutexLock hold(mutex_);
    told = settingsLocked();
  }
  // The listener hears of settings only when they differ from those last told.
  const auto tellSettings = [&] {
    SharedSettings now;
    {
      platform::MutexLock hold(mutex_);
      now = settingsLocked();
    }
    if (now != told) {
      told = now;
      listener.settingsChanged(now);
    }
  };
  // Applies each event, then moves viewRevision_ to the highest revision covered, so waits on
  // viewAdvanced_ wake only when the view has truly advanced.
  const auto onMessage = [&](const WatchMessage& message, std::string&) {
    {
      platform::MutexLock hold(mutex_);
      std::int64_t through = viewRevision_;
      for (const WatchEvent& event : message.events) {
        if (event.deleted) {
          applyDeletionLocked(event.kv.key, event.kv.modRevision);
        } else {
          applyKeyLocked(event.kv);
        }
        through = std::max(through, event.kv.modRevision);
      }
      // A message without events that is not the watch's creation is a progress
      // notice: every change up to its revision has been sent.
      if (message.events.empty() && !message.created) through = std::max(through, message.revision);
      if (through > viewRevision_) {
        viewRevision_ = through;
        viewAdvanced_.notify_all();
      }
      // The watch has brought this server's own heartbeat, so it is not silent.
      if (heartbeatRevision_ != 0 && viewRevision_ >= heartbeatRevision_) heartbeatRevision_ = 0;
    }
    tellSettings();
    return true;
  };
  while (!stop_) {
    try {
      bool reload = false;
      {
        platform::MutexLock hold(mutex_);
        reload = reloadWanted_;
      }
      if (reload) {
        // A reload replaces the view, and the listener is told if the settings changed.
        load();
        tellSettings();
      }
      std::int64_t from = 0;
      {
        // Checked and cleared in one hold of the mutex under which stopFollowing sets
        // both: a stop that came during the reload must not be cleared away, or the new
        // watch would never be ended.
        platform::MutexLock hold(mutex_);
        if (stop_) return;
        // The watch resumes after the last revision in the view, so nothing is applied twice.
        from = viewRevision_ + 1;
        heartbeatRevision_ = 0;
        abortWatch_ = false;
      }
      // Blocks until abortWatch_ is set or the watch fails.
      client_.watch(layout_.prefix(), from, onMessage, abortWatch_);
      if (stop_) return;
      // The heartbeat found the watch silent, or the store went back.
      client_.transport().skipMember();
      platform::MutexLock hold(mutex_);
      ++statistics_.watchRestarts;
      reloadWanted_ = true;
    } catch (const StoreUnreachable& e) {
      noteUnreachable(e.what());
      {
        platform::MutexLock hold(mutex_);
        ++statistics_.watchRestarts;
        reloadWanted_ = true;
      }
      if (!pause(std::chrono::milliseconds(1000))) return;
    } catch (const StoreRefused& e) {
      sharedLog.error("etcd refused the watch of the shared pool %s: %s", poolName_.c_str(), e.what());
      {
        platform::MutexLock hold(mutex_);
        reloadWanted_ = true;
      }
      if (!pause(std::chrono::milliseconds(1000))) return;
    }
  }
}

// Writes this server's record with its host, time, skew and trust. The etcd lease is renewed by
// granting a new one once the old is half its life old.
void SharedPool::writeHeartbeat() {
  std::int64_t lease = 0;
  bool renewLease = false;
  {
    platform::MutexLock hold(mutex_);
    renewLease = receiptLease_ == 0 ||
                 Steady::now() - receiptLeaseAt_ > std::chrono::seconds(shortLivedSeconds / 2);
    lease = receiptLease_;
  }
  if (renewLease) {
    const auto started = Steady::now();
    try {
      lease = client_.grantLease(shortLivedSeconds);
    } catch (const StoreUnreachable& e) {
      noteUnreachable(e.what());
      throw;
    }
    // A lease grant carries no store revision; 0 cannot lower knownRevision_.
    noteAnswered(microsecondsSince(started), 0);
    platform::MutexLock hold(mutex_);
    receiptLease_ = lease;
    receiptLeaseAt_ = Steady::now();
  }
  PoolStatistics now = statistics();
  const nlohmann::json value = {{"host", platform::hostName()},
                                {"time", platform::currentTime()},
                                {"skew", now.clockSkewSeconds},
                                {"trusted", clockTrusted()}};
  // No guards: a heartbeat always overwrites the previous record.
  const TxnReply reply = commit({}, {TxnOperation::put(layout_.serverKey(instance_), value.dump(), lease)}, {});
  platform::MutexLock hold(mutex_);
  // Only the first unseen heartbeat is tracked, so silence is timed from the oldest write the
  // watch has not brought.
  if (heartbeatRevision_ == 0) {
    heartbeatRevision_ = reply.revision;
    heartbeatAt_ = Steady::now();
  }
}

// Writes a heartbeat each interval and aborts the watch when its own heartbeat has not arrived
// within watchSilence while etcd has moved on.
void SharedPool::heartbeatLoop() {
  while (pause(heartbeatInterval)) {
    try {
      writeHeartbeat();
    } catch (const StoreUnreachable&) {
      // Noted by the round trip; the view is stale until etcd answers.
    } catch (const StoreRefused& e) {
      sharedLog.error("etcd refused the heartbeat of the shared pool %s: %s", poolName_.c_str(), e.what());
    }
    bool silent = false;
    {
      platform::MutexLock hold(mutex_);
      silent = heartbeatRevision_ != 0 && viewRevision_ < heartbeatRevision_ &&
               Steady::now() - heartbeatAt_ > watchSilence;
      if (silent) heartbeatRevision_ = 0;
    }
    if (silent) {
      sharedLog.error("The watch of the shared pool %s brought nothing for %lld s while etcd "
                      "moved on: it is made again at the next member, and the pool read again.",
                      poolName_.c_str(), static_cast<long long>(watchSilence.count()));
      abortWatch_ = true;
    }
  }
}

// Each round ends up to endingsPerRound run-out leases, moves leases from slots above the pool and
// moves seats the rules no longer place where they are.
void SharedPool::reapLoop(Listener& listener) {
  while (pause(reapInterval)) {
    std::vector<std::pair<std::string, std::int64_t>> runOut;
    std::vector<std::pair<std::string, std::int64_t>> aboveThePool;
    {
      platform::MutexLock hold(mutex_);
      if (!clockTrustedLocked() || staleSince_ ||
          (settings_ && settings_->status != PoolStatus::serving)) {
        continue;
      }
      const std::int64_t now = platform::currentTime();
      const std::int64_t size = settingsLocked().tokenCount;
      for (const auto& [id, entry] : entries_) {
        if (entry.entry.lease.expiresAt + expiryMargin < now) {
          if (runOut.size() < endingsPerRound) runOut.emplace_back(id, entry.entry.lease.issuedAt);
        } else if (entry.entry.slot >= size && aboveThePool.size() < endingsPerRound) {
          aboveThePool.emplace_back(id, entry.entry.lease.issuedAt);
        }
      }
      // No more leases are moved down than there are free slots. For example, with size 10 and 8
      // slots taken, at most 2 are moved.
      if (aboveThePool.size() > static_cast<std::size_t>(std::max<std::int64_t>(0, size - static_cast<std::int64_t>(slots_.size())))) {
        aboveThePool.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, size - static_cast<std::int64_t>(slots_.size()))));
      }
    }
    try {
      for (const auto& [id, issuedAt] : runOut) {
        // endLease checks run-out again under the mutex, and only a lease this round ended is
        // reported to the listener.
        if (std::optional<TokenLease> ended = endLease(id, issuedAt, true)) listener.leaseExpired(*ended);
      }
      // A renewal moves such a lease down too; this moves those not renewed for a while.
      for (const auto& [id, issuedAt] : aboveThePool) {
        std::optional<TokenLease> lease;
        {
          platform::MutexLock hold(mutex_);
          const auto it = entries_.find(id);
          if (it != entries_.end()) lease = it->second.entry.lease;
        }
        // Renewing with the same expiry moves the lease down without extending it.
        if (lease) renew(id, issuedAt, lease->expiresAt);
      }
      // Likewise seats that the rules no longer have where they are.
      std::vector<SeatMove> moves;
      {
        platform::MutexLock hold(mutex_);
        moves = seats_.movesWanted(settingsLocked().tokenCount, endingsPerRound);
      }
      // Move failures from the commit fall to the handlers below, and the rest of the round is
      // skipped.
      for (const SeatMove& move : moves) moveSeat(move);
    } catch (const StoreUnreachable&) {
    } catch (const StoreRefused& e) {
      sharedLog.error("etcd refused to end a run-out lease of the shared pool %s: %s", poolName_.c_str(),
                      e.what());
    }
  }
}

}  // namespace vorn::cluster
