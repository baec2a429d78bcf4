// The usage log: the history of who used the pool's tokens (docs/usage-log.md), written
// by the server beside its journal. The token table tells it of every lease that begins
// and ends and every refused grant (state/lease_events.h); it queues what it is told
// and a thread of its own writes the lines in batches, at least once a `period` and
// when it stops, each batch flushed, so that a crash loses at most the last period's
// lines and never touches the table. Refusals of one client for one reason (and, for
// a seat policy, one rule) are folded into one line per minute with their count, so
// that a client waiting for a token cannot rotate the history away. At most
// maxFoldedClients clients are folded one by one at a time; the refusals of any further
// clients in that minute are folded into one line per reason and rule that names no
// client, so that many clients (or one that keeps changing its texts) cannot make the
// log hold an entry for each.
//
// When the file passes its size limit, it is renamed as the newest of the older files,
// the oldest ones past the number to keep are deleted, and a new file begins with the
// leases held at that moment; a start writes them too. So the files kept always tell
// how many tokens were in use, whichever of them a report begins with.
//
// A failed write is logged once, and the log carries on with the next batch; serving
// tokens never waits for it.
//
// Threads: built and destroyed on the run mode's thread; the events come from the
// table's callers (under the table's lock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "state/lease_events.h"

class Data;

namespace platform {
class AppendFile;
}

namespace vorn {

class SettingsRecord;
class TokenTable;
class UsageFollower;

// An administrator's action taken through the web administration, for the log: who
// (`by`, an account), from which address, what (`action`: "release", "set", ...) and
// on what (`detail`: "A1B2C3D4", "pool 12", ...).
struct AdministratorAction {
  std::string by;
  std::string from;
  std::string action;
  std::string detail;
};

// The settings record's names of the log's limits: the size of a file in MiB, and the
// number of files kept (the one being written among them).
inline constexpr char usageLogSizeSetting[] = "usage-log-size";
inline constexpr char usageLogKeepSetting[] = "usage-log-keep";

// How many clients' refusals are folded one by one at a time (about 1 KiB each).
inline constexpr std::size_t maxFoldedClients = 1000;
// How many seat policy rules the refusals of the other clients are folded by at a time.
// A policy names its rules, so their number is bounded by the policy in force; but
// policies loaded one after another within a minute each bring rules of their own (a
// rule's name holds its line), so the table is bounded here too. The other clients'
// refusals by rules past this number are folded into one line of the reason that names
// no rule.
inline constexpr std::size_t maxFoldedRules = 1000;

struct UsageLogLimits {
  static constexpr std::uint64_t defaultMegabytes = 64;
  static constexpr std::uint64_t largestMegabytes = 4096;
  static constexpr int defaultFiles = 10;
  static constexpr int mostFiles = 1000;

  std::uint64_t fileBytes = defaultMegabytes * 1024 * 1024;
  int files = defaultFiles;

  // The limits the settings name, the defaults for those they do not (or not validly).
  static UsageLogLimits from(const SettingsRecord& settings);
};

class UsageLog final : public LeaseEvents {
 public:
  // Opens the log of the state `data` keeps, writes the leases `table` holds, and
  // from then on records the table's events. Returns nothing, with the reason in
  // `error`, when the file cannot be opened.
  // With a `follower` (which must outlive the log), the leases held are written by the
  // log's thread once the follower has caught up with the files (usage_follower.h),
  // and every line after them is passed on; without one, they are written before this
  // returns.
  static std::unique_ptr<UsageLog> start(const Data& data, TokenTable& table,
                                         UsageLogLimits limits, std::string& error,
                                         std::chrono::milliseconds period = std::chrono::seconds(1),
                                         UsageFollower* follower = nullptr);
  // Stops recording, writes what is queued and a "stop" line.
  ~UsageLog() override;

  UsageLog(const UsageLog&) = delete;
  UsageLog& operator=(const UsageLog&) = delete;

  // The file being written.
  const std::string& path() const { return path_; }
  // The path of the `n`th older file (1: the newest of them).
  std::string olderPath(int n) const;

  void granted(const TokenLease& lease, bool replacing) override;
  void ended(const TokenLease& lease, LeaseEnd how, std::int64_t at) override;
  void refused(const TokenLease& request, const Refusal& refusal, std::int64_t at) override;
  void poolChanged(std::int32_t tokens) override;

  // Records an administrator's action, as an "admin" line. Any thread.
  void administratorActed(const AdministratorAction& action);

 private:
  struct Event {
    enum class Kind { grant, regrant, end, refusal, pool, admin } kind;
    TokenLease lease;
    LeaseEnd how = LeaseEnd::expired;
    RefusalReason reason = RefusalReason::poolFull;
    std::string rule{};  // a seat policy's refusal: the refusing rule's name
    std::int64_t at = 0;
    std::int32_t pool = 0;
    std::string line{};  // an administrator's action: its line, made when it came
  };
  // The refusals of one client (or of the other clients) for one reason and rule
  // within one minute.
  struct Fold {
    bool otherClients;
    TokenLease request;  // empty for the other clients
    RefusalReason reason;
    std::string rule;  // empty but for a seat policy's refusals
    std::int64_t minute;
    std::uint64_t count;
    std::int64_t first;
    std::int64_t last;
  };

  UsageLog(const Data& data, TokenTable& table, UsageLogLimits limits, std::string pathPrefix,
           std::chrono::milliseconds period, UsageFollower* follower);
  void queue(Event event) EXCLUDES(queueMutex_);
  // Writes `first` (after the follower's catch-up, when there is one), then the events
  // as they come.
  void writeUntilStopped(std::string first) EXCLUDES(queueMutex_);
  // Turns `events` into lines, folding refusals; those folds whose minute has ended
  // (all of them when `final`) become lines too.
  std::string linesOf(std::vector<Event>& events, bool final);
  // Counts `refusal` in its fold, adding to `lines` the fold of an earlier minute it
  // replaces.
  void fold(Event& refusal, std::string& lines);
  static std::string lineOf(const Fold& fold);
  void write(const std::string& lines);
  // Starts a new file, beginning with the leases held now, after writing the events
  // that came before that moment into the file that ends. When the files cannot be
  // moved, the current one goes on growing and a later batch tries again.
  void rotate();
  // Gives the current file the number 1, moving the older ones up. Returns false, with
  // nothing written over and no file lost, when a file could not be moved.
  bool moveCurrentAside();
  // The events queued so far; with the table held, exactly those before the moment.
  std::vector<Event> takeQueued() EXCLUDES(queueMutex_);

  const Data& data_;
  TokenTable& table_;
  const UsageLogLimits limits_;
  const std::string pathPrefix_;  // the files' path up to ".usage"
  const std::string path_;
  const std::chrono::milliseconds period_;
  UsageFollower* const follower_;

  // Used by the writing thread only (and by start and the destructor, before and after it).
  std::unique_ptr<platform::AppendFile> file_;
  // The folds of clients one by one (at most maxFoldedClients), and those of the other
  // clients (at most maxFoldedRules, and one of each reason without a rule).
  std::map<std::string, Fold> clientFolds_;
  std::map<std::string, Fold> otherClientsFolds_;
  bool writeFailing_ = false;
  bool rotationFailing_ = false;

  platform::Mutex queueMutex_;
  std::condition_variable_any wake_;
  std::vector<Event> queued_ GUARDED_BY(queueMutex_);
  bool stopping_ GUARDED_BY(queueMutex_) = false;

  std::thread writer_;
};

}  // namespace vorn
