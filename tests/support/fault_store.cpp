/*
 * Keeps each record as two optional byte strings under one mutex: what writes and appends made
 * visible, and what flushes, torn writes and place made durable. Writes, appends and keepCopy
 * share one counter and flushes another, each counted from 1. A fault set by failWrite, failFlush
 * or tearWrite fires when its counter reaches the number it stored; the start value zero is never
 * reached, so no fault fires until one is asked for. powerCut rolls visible back to durable, and
 * holdFlushes with waitForHeldFlush lets a test stop a flush inside its call.
 */
#include "tests/support/fault_store.h"

using platform::ReadOutcome;
using platform::RecordKind;

ReadOutcome FaultStore::read(const std::string& name, RecordKind kind, std::string& bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  bytes.clear();
  // An unreadable mark is checked before the record itself, so it hides a record that exists, and
  // its stored flag decides whether the error reads as refused rights.
  if (const auto refused = unreadable_.find({name, kind}); refused != unreadable_.end()) {
    lastError_ = "read " + location(name, kind) + ": unreadable as the test asked";
    lastErrorDenied_ = refused->second;
    return ReadOutcome::unreadable;
  }
  const auto found = records_.find({name, kind});
  if (found == records_.end() || !found->second.visible) return ReadOutcome::absent;
  bytes = *found->second.visible;
  // A record holding no bytes reads as absent, the same as one never written.
  return bytes.empty() ? ReadOutcome::absent : ReadOutcome::found;
}

bool FaultStore::write(const std::string& name, RecordKind kind, const std::string& bytes) {
  return store("write", name, kind, bytes, false);
}

bool FaultStore::append(const std::string& name, RecordKind kind, const std::string& bytes) {
  return store("append", name, kind, bytes, true);
}

bool FaultStore::store(const char* call, const std::string& name, RecordKind kind,
                       const std::string& bytes, bool atEnd) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++writes_;
  // A failing write returns before records_ is touched, so the record keeps its old bytes and no
  // empty record is created.
  if (writes_ == failingWrite_) {
    lastError_ = std::string(call) + " " + name + ": failed as the test asked";
    lastErrorDenied_ = failingWriteDenied_;
    return false;
  }
  Record& record = records_[{name, kind}];
  const bool torn = writes_ == tearingWrite_;
  // For example keptBytes 3 and bytes "abcdef" keep "abc"; an append adds them after what was
  // already visible.
  const std::string written = torn ? bytes.substr(0, keptBytes_) : bytes;
  record.visible = atEnd ? record.visible.value_or("") + written : written;
  if (!torn) return true;
  // Only a torn write becomes durable at once, so a later power cut keeps the cut-off bytes rather
  // than the last flushed ones.
  record.durable = record.visible;
  lastError_ = std::string(call) + " " + name + ": torn as the test asked";
  lastErrorDenied_ = false;
  return false;
}

bool FaultStore::keepCopy(const std::string& name, RecordKind kind, const std::string& suffix,
                          std::string& copy) {
  copy.clear();
  std::lock_guard<std::mutex> guard(mutex_);
  // A kept copy counts as a write, so failWrite can aim at it, but a tear set for this count is
  // never applied here.
  ++writes_;
  const auto found = records_.find({name, kind});
  if (writes_ == failingWrite_ || found == records_.end() || !found->second.visible) {
    lastError_ = "keepCopy " + name + ": failed as the test asked, or no record";
    lastErrorDenied_ = writes_ == failingWrite_ && failingWriteDenied_;
    return false;
  }
  std::string target = location(name, kind) + "." + suffix;
  // Copies never replace each other: with suffix "bak" the names run memory:a.record.bak, then
  // memory:a.record.bak-2, -3 and so on.
  for (int n = 2; copies_.count(target) != 0; ++n) {
    target = location(name, kind) + "." + suffix + "-" + std::to_string(n);
  }
  copies_[target] = *found->second.visible;
  copy = target;
  return true;
}

std::string FaultStore::lastError() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lastError_;
}

bool FaultStore::lastErrorIsAccessDenied() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lastErrorDenied_;
}

bool FaultStore::flush(const std::string& name, RecordKind kind) {
  std::unique_lock<std::mutex> guard(mutex_);
  ++flushesWaiting_;
  flushGate_.notify_all();
  // flushesWaiting_ is raised and announced before the wait so that waitForHeldFlush sees this
  // flush while it is held; the flush is counted only once it is let through.
  flushGate_.wait(guard, [this] { return !flushesHeld_; });
  --flushesWaiting_;
  ++flushes_;
  if (flushes_ == failingFlush_) {
    lastError_ = "flush " + name + ": failed as the test asked";
    lastErrorDenied_ = false;
    return false;
  }
  // A flush of a record never written creates one with nothing visible or durable, which powerCut
  // later erases.
  Record& record = records_[{name, kind}];
  record.durable = record.visible;
  return true;
}

bool FaultStore::remove(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A delete is durable at once, as the system stores' deletes are taken to be.
  records_.erase({name, RecordKind::settings});
  records_.erase({name, RecordKind::journal});
  // True only when a state record was there; the settings and journal records are erased either
  // way.
  return records_.erase({name, RecordKind::state}) == 1;
}

std::string FaultStore::location(const std::string& name, RecordKind kind) const {
  const char* suffix = kind == RecordKind::state      ? ".record"
                       : kind == RecordKind::settings ? ".settings"
                                                      : ".journal";
  return "memory:" + name + suffix;
}

void FaultStore::failWrite(std::size_t n, bool accessDenied) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Relative to the writes so far: after 5 writes, failWrite(2) stores 7, the second write from
  // now.
  failingWrite_ = writes_ + n;
  failingWriteDenied_ = accessDenied;
}

void FaultStore::makeUnreadable(const std::string& name, RecordKind kind, bool accessDenied) {
  std::lock_guard<std::mutex> guard(mutex_);
  unreadable_[{name, kind}] = accessDenied;
}

void FaultStore::failFlush(std::size_t n) {
  std::lock_guard<std::mutex> guard(mutex_);
  failingFlush_ = flushes_ + n;
}

void FaultStore::tearWrite(std::size_t n, std::size_t keptBytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  tearingWrite_ = writes_ + n;
  keptBytes_ = keptBytes;
}

void FaultStore::powerCut() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto it = records_.begin(); it != records_.end();) {
    it->second.visible = it->second.durable;
    // Records with nothing durable are erased rather than left empty.
    it = it->second.durable ? std::next(it) : records_.erase(it);
  }
}

void FaultStore::place(const std::string& name, RecordKind kind, const std::string& bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Both halves are set, so a power cut keeps the record.
  records_[{name, kind}] = Record{bytes, bytes};
}

std::optional<std::string> FaultStore::visible(const std::string& name, RecordKind kind) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = records_.find({name, kind});
  return found == records_.end() ? std::nullopt : found->second.visible;
}

std::optional<std::string> FaultStore::durable(const std::string& name, RecordKind kind) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = records_.find({name, kind});
  return found == records_.end() ? std::nullopt : found->second.durable;
}

std::size_t FaultStore::writes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return writes_;
}

std::size_t FaultStore::flushes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return flushes_;
}

std::map<std::string, std::string> FaultStore::copies() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return copies_;
}

void FaultStore::holdFlushes() {
  std::lock_guard<std::mutex> guard(mutex_);
  flushesHeld_ = true;
}

void FaultStore::letFlushesGo() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    flushesHeld_ = false;
  }
  // Wakes every flush waiting at the gate; each checks flushesHeld_ again under the lock before
  // going on.
  flushGate_.notify_all();
}

bool FaultStore::waitForHeldFlush() {
  std::unique_lock<std::mutex> guard(mutex_);
  // Shares the gate with flush, whose arrival notifies it; the predicate is checked first, so a
  // flush already waiting before this call counts too.
  return flushGate_.wait_for(guard, std::chrono::seconds(10),
                             [this] { return flushesWaiting_ > 0; });
}
