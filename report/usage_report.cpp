#include "report/usage_report.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "report/report_time.h"
#include "report/usage_merge.h"

namespace vorn::report {
namespace {

// How long after the time it carries a line may be written and still be counted at
// that time: an expiry is written when the server notices it.
constexpr std::int64_t reorderWindow = 86400;
// The picture's columns at most.
constexpr std::int64_t chartColumns = 720;
constexpr std::uint32_t noKey = UINT32_MAX;
// How far one server's view of a shared pool may lag behind the changes another server
// made: a list of the leases held may leave out a lease another server granted up to
// this long before it, or still name one another server ended up to this long before.
constexpr std::int64_t viewLag = 10;

enum class Kind : std::uint8_t { hold, end, snapshot, pool, refusal };

// A line as the report needs it, waiting for its turn in time order.
struct Pending {
  std::int64_t time = 0;
  Kind kind = Kind::hold;
  std::uint64_t lease = 0;        // hold, end: the lease's identity
  std::uint32_t key = noKey;      // hold, refusal: the `by` key
  std::uint32_t reason = 0;       // refusal: index of its reason's name
  RefusalReason cause = refusedOther;
  std::uint32_t version = noKey;  // refusal for the application version: the client's
  std::uint32_t rule = noKey;     // refusal by a seat policy: the refusing rule
  std::int64_t number = 0;        // pool: the size; refusal: the count; snapshot: its index
  std::size_t log = 0;            // the log the line came from
};

struct Held {
  std::int64_t since = 0;
  std::uint32_t key = noKey;
  std::size_t log = 0;  // the log whose line began it
};

// A lease's end, kept a while for the lists of other logs that may still name it.
struct RecentEnd {
  std::int64_t time = 0;
  std::uint64_t lease = 0;
  std::size_t log = 0;
};

// What the report knows of each log it reads.
struct LogSeen {
  bool line = false;        // a line of it was read
  bool firstIsList = false;  // its first line lists the leases held
  bool list = false;        // a list of it was read
};

struct Snapshot {
  std::int64_t pool = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> leases;  // identity, `by` key
  // Leases listed with their expiry already past: identity, expiry.
  std::vector<std::pair<std::uint64_t, std::int64_t>> runOut;
};

const std::string& keyText(const LeaseFacts& facts, ReportBy by) {
  switch (by) {
    case ReportBy::login: return facts.login;
    case ReportBy::computer: return facts.computer;
    case ReportBy::token:
    case ReportBy::none: break;
  }
  return facts.token;
}

// Texts met again and again (keys, reasons, versions), each kept once and numbered in
// the order they were first met.
class Names {
 public:
  std::uint32_t index(const std::string& name) {
    return indexes_.try_emplace(name, static_cast<std::uint32_t>(indexes_.size())).first->second;
  }
  std::size_t size() const { return indexes_.size(); }
  // The texts by their numbers; this object is left empty. A report by token identifier
  // may hold millions of them, so they are moved out rather than copied.
  std::vector<std::string> take() {
    std::vector<std::string> names(indexes_.size());
    for (auto next = indexes_.begin(); next != indexes_.end();) {
      auto node = indexes_.extract(next++);
      names[node.mapped()] = std::move(node.key());
    }
    return names;
  }

 private:
  std::unordered_map<std::string, std::uint32_t> indexes_;
};

struct KeyCounts {
  std::int64_t grants = 0;
  std::int64_t heldSeconds = 0;
  std::int64_t refusals = 0;
};

class ReportBuilder {
 public:
  explicit ReportBuilder(const ReportRequest& request) : request_(request), calendar_(request.utc) {}

  // One line of the log numbered `log`, in the order of its files, the logs' lines
  // merged in time order. Returns false once no later line can change the report.
  bool add(const UsageLine& line, std::size_t log) {
    if (logs_.size() <= log) logs_.resize(log + 1);
    LogSeen& seen = logs_[log];
    if (!seen.line) {
      seen.line = true;
      seen.firstIsList = line.event == UsageEvent::start || line.event == UsageEvent::leases;
    }
    Pending pending;
    pending.time = line.time;
    pending.log = log;
    switch (line.event) {
      case UsageEvent::grant:
      case UsageEvent::regrant:
        pending.kind = Kind::hold;
        pending.lease = leaseIdentity(line.facts);
        pending.key = keyOf(line.facts);
        break;
      case UsageEvent::end:
        pending.kind = Kind::end;
        pending.lease = leaseIdentity(line.facts);
        break;
      case UsageEvent::leases:
        // After the first list of its log, a new file's list repeats what the lines
        // before it said; only its pool size is taken.
        if (seen.list) {
          pending.kind = Kind::pool;
          pending.number = line.pool;
          break;
        }
        [[fallthrough]];
      case UsageEvent::start: {
        seen.list = true;
        Snapshot snapshot;
        snapshot.pool = line.pool;
        for (std::size_t i = 0; i < line.leaseCount; ++i) {
          const LeaseFacts& lease = line.leases[i];
          if (lease.expires >= 0 && lease.expires <= line.time) {
            snapshot.runOut.emplace_back(leaseIdentity(lease), lease.expires);
          } else {
            snapshot.leases.emplace_back(leaseIdentity(lease), keyOf(lease));
          }
        }
        pending.kind = Kind::snapshot;
        pending.number = static_cast<std::int64_t>(nextSnapshot_);
        snapshots_.emplace(nextSnapshot_++, std::move(snapshot));
        break;
      }
      case UsageEvent::pool:
        pending.kind = Kind::pool;
        pending.number = line.pool;
        break;
      case UsageEvent::refusal:
        pending.kind = Kind::refusal;
        pending.number = line.count;
        pending.reason = reasonNames_.index(line.reason);
        pending.cause = refusalReasonOf(line.reason);
        // The server folds the other clients' refusals by rule too.
        if (pending.cause == refusedPolicy) pending.rule = rules_.index(line.rule);
        // The refusals of the clients the server did not name count in the totals
        // (and by rule) only: they belong to no login, computer, identifier or version.
        if (line.otherClients) break;
        pending.key = keyOf(line.facts);
        if (line.reason == "app_version") pending.version = versions_.index(line.facts.appVersion);
        break;
      case UsageEvent::admin:
        // An action changes no count: it is listed as it was read.
        if (inRange(line.time)) {
          actions_.push_back({line.time, line.by, line.from, line.action, line.detail});
          if (actions_.size() > UsageReport::maxListedActions) {
            actions_.pop_front();
            ++unlistedActions_;
          }
        }
        return true;
      case UsageEvent::stop:
        return true;
      case UsageEvent::unknown:
        ++unknownLines_;
        return true;
    }
    push(pending);
    return !(started_ && clock_ >= request_.until);
  }

  void finish(UsageReport& report) {
    while (!pending_.empty()) takeFirst();
    if (started_) advance(request_.until);
    for (const auto& [identity, held] : held_) credit(held, request_.until);
    report.request = request_;
    report.known = known_;
    report.knownFrom = knownFrom_;
    report.peak = std::max<std::int64_t>(peak_, 0);
    report.peakAt = peakAt_;
    report.peakSeconds = peakSeconds_;
    report.average = knownSeconds_ > 0 ? static_cast<double>(tokenSeconds_) /
                                             static_cast<double>(knownSeconds_)
                                       : 0.0;
    report.inUseAtEnd = inUseAtEnd_;
    report.grants = grants_;
    report.pool = std::move(poolPeriods_);
    report.steps = steps_.spans();
    report.chart = chart_.spans();
    report.fullIntervals = std::move(full_);
    std::vector<std::string> keyNames = keyNames_.take();
    for (std::size_t i = 0; i < keyNames.size(); ++i) {
      const KeyCounts& counts = keys_[i];
      if (counts.grants > 0 || counts.heldSeconds > 0 || counts.refusals > 0) {
        report.byKey.push_back(
            {std::move(keyNames[i]), counts.grants, counts.heldSeconds, counts.refusals});
      }
    }
    std::sort(report.byKey.begin(), report.byKey.end(), [](const auto& a, const auto& b) {
      if (a.heldSeconds != b.heldSeconds) return a.heldSeconds > b.heldSeconds;
      if (a.grants != b.grants) return a.grants > b.grants;
      return a.key < b.key;
    });
    report.refusals = named(reasonNames_, refusalsByReason_);
    report.refusedVersions = named(versions_, refusalsByVersion_);
    report.refusedRules = named(rules_, refusalsByRule_);
    report.adminActions.assign(std::make_move_iterator(actions_.begin()),
                               std::make_move_iterator(actions_.end()));
    std::stable_sort(report.adminActions.begin(), report.adminActions.end(),
                     [](const auto& a, const auto& b) { return a.time < b.time; });
    addNotes(report);
  }

 private:
  std::uint32_t keyOf(const LeaseFacts& facts) {
    if (request_.by == ReportBy::none) return noKey;
    const std::uint32_t key = keyNames_.index(keyText(facts, request_.by));
    if (key == keys_.size()) keys_.emplace_back();
    return key;
  }

  // Keeps lines in time order until no line read later can come before them.
  void push(Pending pending) {
    if (started_ && pending.time < clock_) {
      pending.time = clock_;
      ++lateLines_;
    }
    if (pending_.empty() || pending.time >= pending_.back().time) {
      pending_.push_back(pending);
    } else {
      const auto after = std::upper_bound(
          pending_.begin(), pending_.end(), pending.time,
          [](std::int64_t time, const Pending& waiting) { return time < waiting.time; });
      pending_.insert(after, pending);
    }
    newest_ = std::max(newest_, pending.time);
    while (!pending_.empty() && pending_.front().time < newest_ - reorderWindow) takeFirst();
  }

  void takeFirst() {
    const Pending next = pending_.front();
    pending_.pop_front();
    switch (next.kind) {
      case Kind::hold:
        advance(next.time);
        // Another server's list may have named it already, in the second it was granted.
        if (held_.count(next.lease) == 0) {
          held_.emplace(next.lease, Held{next.time, next.key, next.log});
        }
        if (inRange(next.time)) {
          ++grants_;
          if (next.key != noKey) ++keys_[next.key].grants;
        }
        break;
      case Kind::end: {
        advance(next.time);
        recentEnds_.push_back({next.time, next.lease, next.log});
        while (recentEnds_.front().time < next.time - viewLag) recentEnds_.pop_front();
        const auto found = held_.find(next.lease);
        if (found != held_.end()) {
          credit(found->second, next.time);
          held_.erase(found);
        }
        break;
      }
      case Kind::snapshot:
        applySnapshot(next);
        break;
      case Kind::pool:
        advance(next.time);
        pool_ = next.number;
        break;
      case Kind::refusal:
        advance(next.time);
        if (!inRange(next.time)) break;
        if (refusalsByReason_.size() <= next.reason) refusalsByReason_.resize(next.reason + 1);
        refusalsByReason_[next.reason] += next.number;
        if (next.version != noKey) {
          if (refusalsByVersion_.size() <= next.version) refusalsByVersion_.resize(next.version + 1);
          refusalsByVersion_[next.version] += next.number;
        }
        if (next.rule != noKey) {
          if (refusalsByRule_.size() <= next.rule) refusalsByRule_.resize(next.rule + 1);
          refusalsByRule_[next.rule] += next.number;
        }
        if (next.key != noKey) keys_[next.key].refusals += next.number;
        steps_.refuse(next.time, next.cause, next.number);
        chart_.refuse(next.time, next.cause, next.number);
        break;
    }
  }

  void applySnapshot(const Pending& line) {
    const auto found = snapshots_.find(static_cast<std::uint64_t>(line.number));
    Snapshot snapshot = std::move(found->second);
    snapshots_.erase(found);
    std::unordered_set<std::uint64_t> listed;
    for (const auto& lease : snapshot.leases) listed.insert(lease.first);
    for (const auto& lease : snapshot.runOut) listed.insert(lease.first);
    // Another server's changes just before the list may have reached the pool after
    // its server read it: a lease that server began just before stays, and one it
    // ended just before is not begun again.
    const auto lagged = [&](std::int64_t time, std::size_t log) {
      return log != line.log && time >= line.time - viewLag;
    };
    std::unordered_set<std::uint64_t> endedElsewhere;
    for (const RecentEnd& end : recentEnds_) {
      if (lagged(end.time, end.log)) endedElsewhere.insert(end.lease);
    }
    // A lease it does not list ended after the last line that knew of it, unless the
    // list says when it ran out.
    for (auto held = held_.begin(); held != held_.end();) {
      if (listed.count(held->first) != 0 || lagged(held->second.since, held->second.log)) {
        ++held;
        continue;
      }
      credit(held->second, clock_);
      held = held_.erase(held);
    }
    std::sort(snapshot.runOut.begin(), snapshot.runOut.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [identity, expires] : snapshot.runOut) {
      const auto held = held_.find(identity);
      if (held == held_.end()) continue;
      advance(expires);
      credit(held->second, std::max(expires, clock_));
      held_.erase(held);
    }
    advance(line.time);
    for (const auto& [identity, key] : snapshot.leases) {
      if (held_.count(identity) == 0 && endedElsewhere.count(identity) == 0) {
        held_.emplace(identity, Held{line.time, key, line.log});
      }
    }
    pool_ = snapshot.pool;
  }

  bool inRange(std::int64_t time) const { return time >= request_.since && time < request_.until; }

  // Moves the clock to `time`, counting the leases held on the way.
  void advance(std::int64_t time) {
    if (!started_) {
      started_ = true;
      clock_ = time;
      logBegins_ = time;
      beginKnownPart();
      return;
    }
    if (time <= clock_) return;
    count(clock_, time);
    clock_ = time;
  }

  void beginKnownPart() {
    knownFrom_ = std::max(request_.since, logBegins_);
    if (knownFrom_ >= request_.until) return;
    known_ = true;
    std::vector<std::int64_t> steps{knownFrom_};
    std::int64_t step = request_.every == ReportEvery::day ? calendar_.dayStart(knownFrom_)
                                                           : calendar_.hourStart(knownFrom_);
    for (;;) {
      step = request_.every == ReportEvery::day ? calendar_.nextDayStart(step) : step + 3600;
      if (step >= request_.until) break;
      steps.push_back(step);
    }
    steps.push_back(request_.until);
    steps_ = Timeline(steps);
    const std::int64_t length = request_.until - knownFrom_;
    const std::int64_t columns = std::min(chartColumns, length);
    std::vector<std::int64_t> columnStarts;
    for (std::int64_t i = 0; i <= columns; ++i) columnStarts.push_back(knownFrom_ + length * i / columns);
    chart_ = Timeline(columnStarts);
  }

  // The leases held now were held from `from` to `to`.
  void count(std::int64_t from, std::int64_t to) {
    if (!known_) return;
    const auto inUse = static_cast<std::int64_t>(held_.size());
    if (from < request_.until && to >= request_.until) inUseAtEnd_ = inUse;
    from = std::max(from, knownFrom_);
    to = std::min(to, request_.until);
    if (from >= to) return;
    const std::int64_t seconds = to - from;
    const bool full = pool_ >= 0 && inUse >= pool_;
    knownSeconds_ += seconds;
    tokenSeconds_ += inUse * seconds;
    if (inUse > peak_) {
      peak_ = inUse;
      peakAt_ = from;
      peakSeconds_ = 0;
    }
    if (inUse == peak_) peakSeconds_ += seconds;
    steps_.hold(from, to, inUse, full);
    chart_.hold(from, to, inUse, full);
    if (full) {
      if (!full_.empty() && full_.back().to == from) {
        full_.back().to = to;
      } else {
        full_.push_back({from, to});
      }
    }
    if (!poolPeriods_.empty() && poolPeriods_.back().pool == pool_ && poolPeriods_.back().to == from) {
      poolPeriods_.back().to = to;
    } else {
      poolPeriods_.push_back({from, to, pool_});
    }
  }

  // A lease held from held.since ended at `end`: its hours in the range go to its key.
  void credit(const Held& held, std::int64_t end) {
    if (held.key == noKey) return;
    const std::int64_t seconds =
        std::min(end, request_.until) - std::max(held.since, request_.since);
    if (seconds > 0) keys_[held.key].heldSeconds += seconds;
  }

  static std::vector<std::pair<std::string, std::int64_t>> named(
      Names& names, const std::vector<std::int64_t>& counts) {
    std::vector<std::string> texts = names.take();
    std::vector<std::pair<std::string, std::int64_t>> result;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      if (counts[i] > 0) result.emplace_back(std::move(texts[i]), counts[i]);
    }
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return result;
  }

  void addNotes(UsageReport& report) const {
    if (!started_) {
      report.notes.push_back("The usage log holds no lines.");
    } else if (!known_) {
      report.notes.push_back("The usage log tells nothing of this range: its first line is of " +
                             calendar_.text(logBegins_) + ".");
    } else if (logBegins_ > request_.since) {
      report.notes.push_back("The usage log begins at " + calendar_.text(logBegins_) +
                             "; nothing is known of the time before.");
    }
    if (std::any_of(logs_.begin(), logs_.end(),
                    [](const LogSeen& log) { return log.line && !log.firstIsList; })) {
      report.notes.push_back(
          "The oldest usage file does not begin with the leases held; leases that began "
          "before its first line are counted only from the next start of the server or "
          "the next file.");
    }
    if (lateLines_ > 0) {
      report.notes.push_back(std::to_string(lateLines_) +
                             " lines came more than a day after the time they carry (was the "
                             "clock set back?) and were counted when they were read.");
    }
    if (unlistedActions_ > 0) {
      report.notes.push_back(std::to_string(unlistedActions_) +
                             " earlier administrator actions in the range are not listed.");
    }
    if (unknownLines_ > 0) {
      report.notes.push_back(std::to_string(unknownLines_) +
                             " lines of events this vornctl does not know were passed over.");
    }
  }

  const ReportRequest request_;
  const ReportCalendar calendar_;

  std::deque<Pending> pending_;  // in time order
  std::int64_t newest_ = INT64_MIN;
  std::unordered_map<std::uint64_t, Snapshot> snapshots_;
  std::uint64_t nextSnapshot_ = 0;
  std::deque<RecentEnd> recentEnds_;  // in time order, the last viewLag seconds

  bool started_ = false;
  std::int64_t clock_ = 0;
  std::int64_t logBegins_ = 0;
  std::unordered_multimap<std::uint64_t, Held> held_;
  std::int64_t pool_ = -1;

  bool known_ = false;
  std::int64_t knownFrom_ = 0;
  std::int64_t knownSeconds_ = 0;
  std::int64_t tokenSeconds_ = 0;
  std::int64_t peak_ = -1;
  std::int64_t peakAt_ = 0;
  std::int64_t peakSeconds_ = 0;
  std::int64_t inUseAtEnd_ = 0;
  std::int64_t grants_ = 0;
  Timeline steps_;
  Timeline chart_;
  std::vector<UsageReport::Interval> full_;
  std::vector<UsageReport::PoolPeriod> poolPeriods_;

  Names keyNames_;
  std::vector<KeyCounts> keys_;
  Names reasonNames_;
  std::vector<std::int64_t> refusalsByReason_;
  Names versions_;
  std::vector<std::int64_t> refusalsByVersion_;
  Names rules_;
  std::vector<std::int64_t> refusalsByRule_;

  std::vector<LogSeen> logs_;  // by the logs' numbers
  std::uint64_t lateLines_ = 0;
  std::uint64_t unknownLines_ = 0;
  std::deque<UsageReport::AdminAction> actions_;  // the newest of the range, as read
  std::uint64_t unlistedActions_ = 0;
};

void addReadNotes(const UsageReadCounts& counts, UsageReport& report) {
  if (counts.invalidLines == 1) {
    report.notes.push_back("1 line is not a valid usage line and was skipped (" +
                           counts.firstInvalid + ").");
  } else if (counts.invalidLines > 1) {
    report.notes.push_back(std::to_string(counts.invalidLines) +
                           " lines are not valid usage lines and were skipped (the first: " +
                           counts.firstInvalid + ").");
  }
  constexpr std::size_t namedAtMost = 5;
  for (std::size_t i = 0; i < counts.cutLines.size() && i < namedAtMost; ++i) {
    report.notes.push_back("A line cut short (by a crash, or being written now) was skipped: " +
                           counts.cutLines[i] + ".");
  }
  if (counts.cutLines.size() > namedAtMost) {
    report.notes.push_back(std::to_string(counts.cutLines.size() - namedAtMost) +
                           " more lines cut short were skipped.");
  }
}

}  // namespace

bool buildUsageReport(const std::string& folder, const std::string& name,
                      const ReportRequest& request, UsageReport& report, std::string& error) {
  return buildUsageReport({UsageLogLocation{folder, name, ""}}, request, report, error);
}

bool buildUsageReport(const std::vector<UsageLogLocation>& logs, const ReportRequest& request,
                      UsageReport& report, std::string& error) {
  MergedUsageLogs reader(logs);
  if (!reader.open(request.since)) {
    error = reader.error();
    return false;
  }
  ReportBuilder builder(request);
  UsageLine line;
  std::size_t log = 0;
  while (reader.next(line, log) && builder.add(line, log)) {
  }
  report = UsageReport();
  report.files = reader.paths();
  report.logs = logs.size();
  builder.finish(report);
  addReadNotes(reader.counts(), report);
  return true;
}

}  // namespace vorn::report
