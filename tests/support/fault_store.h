// A record store in memory for tests, which can fail the Nth write or flush, tear the
// Nth write, make a record unreadable, and cut the power: it keeps for each record what
// a write made visible and what a flush made durable, and a power cut throws away
// everything not yet durable. Writes (appends and kept copies among them) and flushes
// are counted from 1 over all records, in the order they arrive. A kept copy is durable
// at once.
// One object per test; not for use from several threads at once without the caller's
// own lock (the server's callers serialise their writes anyway).
#pragma once

#include <cstddef>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/record_store.h"

class FaultStore final : public platform::RecordStore {
 public:
  platform::ReadOutcome read(const std::string& name, platform::RecordKind kind,
                             std::string& bytes) override;
  bool write(const std::string& name, platform::RecordKind kind,
             const std::string& bytes) override;
  bool append(const std::string& name, platform::RecordKind kind,
              const std::string& bytes) override;
  bool flush(const std::string& name, platform::RecordKind kind) override;
  bool remove(const std::string& name) override;
  std::string location(const std::string& name, platform::RecordKind kind) const override;
  bool keepCopy(const std::string& name, platform::RecordKind kind, const std::string& suffix,
                std::string& copy) override;
  std::string lastError() const override;
  bool lastErrorIsAccessDenied() const override;

  // The `n`th write from now on fails and leaves the record as it was; with
  // `accessDenied`, as a write refused for want of rights.
  void failWrite(std::size_t n, bool accessDenied = false);
  // Every read of the record fails from now on (the record stays as it is); with
  // `accessDenied`, as a read refused for want of rights.
  void makeUnreadable(const std::string& name, platform::RecordKind kind, bool accessDenied);
  // The `n`th flush from now on fails; what it should have made durable stays visible
  // but is lost by a power cut.
  void failFlush(std::size_t n);
  // The `n`th write from now on leaves only the first `keptBytes` of its bytes in the
  // record (an append: at its end), durable at once, and fails: a store whose write is
  // cut off mid-way.
  void tearWrite(std::size_t n, std::size_t keptBytes);
  // Every record goes back to its last durable bytes; records never flushed vanish.
  void powerCut();
  // While held, every flush waits (before it counts) until the flushes are let go.
  void holdFlushes();
  void letFlushesGo();
  // Waits until a flush is waiting at the hold; false after 10 seconds without one.
  bool waitForHeldFlush();

  // Puts a record in place as if written and flushed long ago.
  void place(const std::string& name, platform::RecordKind kind, const std::string& bytes);
  // The bytes a read would give now, and what would survive a power cut.
  std::optional<std::string> visible(const std::string& name, platform::RecordKind kind) const;
  std::optional<std::string> durable(const std::string& name, platform::RecordKind kind) const;

  std::size_t writes() const;
  std::size_t flushes() const;
  // The copies kept so far, by where keepCopy said they are.
  std::map<std::string, std::string> copies() const;

 private:
  // A write (`atEnd` false) or an append, with the faults asked for.
  bool store(const char* call, const std::string& name, platform::RecordKind kind,
             const std::string& bytes, bool atEnd);

  using Key = std::pair<std::string, platform::RecordKind>;
  struct Record {
    std::optional<std::string> visible;
    std::optional<std::string> durable;
  };

  mutable std::mutex mutex_;
  std::condition_variable flushGate_;
  bool flushesHeld_ = false;
  std::size_t flushesWaiting_ = 0;
  std::map<Key, Record> records_;
  std::size_t writes_ = 0;
  std::size_t flushes_ = 0;
  std::size_t failingWrite_ = 0;
  bool failingWriteDenied_ = false;
  std::size_t failingFlush_ = 0;
  std::size_t tearingWrite_ = 0;
  std::size_t keptBytes_ = 0;
  // Unreadable records, and whether for want of rights.
  std::map<Key, bool> unreadable_;
  std::map<std::string, std::string> copies_;
  std::string lastError_;
  bool lastErrorDenied_ = false;
};
