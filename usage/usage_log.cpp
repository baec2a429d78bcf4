#include "usage/usage_log.h"

#include <algorithm>
#include <fstream>
#include <optional>

#include "log/log.h"
#include "platform/append_file.h"
#include "platform/clock.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "state/settings_record.h"
#include "tokens/token_table.h"
#include "usage/usage_follower.h"
#include "usage/usage_lines.h"

namespace vorn {
namespace {

constexpr char journalSuffix[] = ".journal";

// A whole number from `low` to `high`, or nothing.
std::optional<std::int64_t> numberIn(const std::string& text, std::int64_t low, std::int64_t high) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

char reasonLetter(RefusalReason reason) {
  switch (reason) {
    case RefusalReason::poolFull: return 'p';
    case RefusalReason::appVersion: return 'v';
    case RefusalReason::policy: return 'r';
  }
  return '?';
}

// The refusals of the other clients are folded by reason and rule.
std::string otherClientsKey(RefusalReason reason, const std::string& rule) {
  std::string key(1, reasonLetter(reason));
  key += '\0';
  key += rule;
  return key;
}

// A client's refusals are folded by reason, rule and the client's facts.
std::string foldKey(const TokenLease& request, RefusalReason reason, const std::string& rule) {
  std::string key = otherClientsKey(reason, rule);
  for (const std::string* part :
       {&request.tokenId, &request.login, &request.computer, &request.appVersion, &request.ip}) {
    key += '\0';
    key += *part;
  }
  return key;
}

}  // namespace

UsageLogLimits UsageLogLimits::from(const SettingsRecord& settings) {
  UsageLogLimits limits;
  if (auto megabytes = numberIn(settings.value(usageLogSizeSetting), 1,
                                static_cast<std::int64_t>(largestMegabytes))) {
    limits.fileBytes = static_cast<std::uint64_t>(*megabytes) * 1024 * 1024;
  }
  if (auto files = numberIn(settings.value(usageLogKeepSetting), 1, mostFiles)) {
    limits.files = static_cast<int>(*files);
  }
  return limits;
}

std::unique_ptr<UsageLog> UsageLog::start(const Data& data, TokenTable& table,
                                          UsageLogLimits limits, std::string& error,
                                          std::chrono::milliseconds period,
                                          UsageFollower* follower) {
  // Beside the journal: the state directory on POSIX, the server's own folder under
  // ProgramData on Windows.
  std::string prefix = data.store().location(data.storeName, platform::RecordKind::journal);
  const std::size_t suffix = prefix.rfind(journalSuffix);
  if (suffix != std::string::npos) prefix.erase(suffix);
  std::unique_ptr<UsageLog> log(new UsageLog(data, table, limits, prefix, period, follower));
  log->file_ = platform::openAppendFile(log->path_, error);
  if (!log->file_) return nullptr;
  // A crash may have cut the last line short: it stays a line of its own, which readers
  // skip, instead of running into the first line of this start.
  std::string lineEnd;
  std::ifstream last(log->path_, std::ios::binary);
  char lastByte = '\n';
  if (last.seekg(-1, std::ios::end) && last.get(lastByte) && lastByte != '\n') lineEnd = "\n";

  table.setEvents(log.get());
  std::vector<TokenLease> held;
  std::int32_t pool = 0;
  std::vector<Event> before;
  table.read(true, [&](const LeaseList& leases) {
    held = leases.toVector();
    pool = data.tokenCount;
    // The events since they were set (the purge's expiries first among them) came
    // before the leases listed now: their lines go first.
    before = log->takeQueued();
  });
  std::string first = lineEnd + log->linesOf(before, false) +
                      usage::heldLine("start", platform::currentTime(), pool, held);
  if (!follower) {
    log->write(first);
    first.clear();
  }
  log->writer_ = std::thread([raw = log.get(), first = std::move(first)]() mutable {
    raw->writeUntilStopped(std::move(first));
  });
  return log;
}

UsageLog::UsageLog(const Data& data, TokenTable& table, UsageLogLimits limits,
                   std::string pathPrefix, std::chrono::milliseconds period,
                   UsageFollower* follower)
    : data_(data),
      table_(table),
      limits_(limits),
      pathPrefix_(std::move(pathPrefix)),
      path_(pathPrefix_ + ".usage.jsonl"),
      period_(period),
      follower_(follower) {}

UsageLog::~UsageLog() {
  // Once this returns, the table tells nobody anything more.
  table_.setEvents(nullptr);
  if (writer_.joinable()) {
    {
      platform::MutexLock hold(queueMutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
  }
  if (!file_) return;
  std::vector<Event> rest = takeQueued();
  write(linesOf(rest, true) + usage::stopLine(platform::currentTime()));
}

std::string UsageLog::olderPath(int n) const {
  return pathPrefix_ + ".usage." + std::to_string(n) + ".jsonl";
}

void UsageLog::granted(const TokenLease& lease, bool replacing) {
  queue(Event{replacing ? Event::Kind::regrant : Event::Kind::grant, lease});
}

void UsageLog::ended(const TokenLease& lease, LeaseEnd how, std::int64_t at) {
  Event event{Event::Kind::end, lease};
  event.how = how;
  event.at = at;
  queue(std::move(event));
}

void UsageLog::refused(const TokenLease& request, const Refusal& refusal, std::int64_t at) {
  Event event{Event::Kind::refusal, request};
  event.reason = refusal.reason;
  if (refusal.reason == RefusalReason::policy) event.rule = refusal.rule;
  event.at = at;
  queue(std::move(event));
}

void UsageLog::poolChanged(std::int32_t tokens) {
  Event event{Event::Kind::pool, TokenLease()};
  event.pool = tokens;
  event.at = platform::currentTime();
  queue(std::move(event));
}

void UsageLog::administratorActed(const AdministratorAction& action) {
  Event event{Event::Kind::admin, TokenLease()};
  event.line = usage::adminLine(platform::currentTime(), action.by, action.from, action.action,
                                action.detail);
  queue(std::move(event));
}

void UsageLog::queue(Event event) {
  platform::MutexLock hold(queueMutex_);
  queued_.push_back(std::move(event));
}

std::vector<UsageLog::Event> UsageLog::takeQueued() {
  std::vector<Event> taken;
  platform::MutexLock hold(queueMutex_);
  taken.swap(queued_);
  return taken;
}

void UsageLog::writeUntilStopped(std::string first) {
  if (follower_) {
    // The files hold every line before this start, and nothing is written while the
    // follower reads them.
    const std::size_t slash = pathPrefix_.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? "." : pathPrefix_.substr(0, slash);
    follower_->catchUp(folder, pathPrefix_.substr(slash == std::string::npos ? 0 : slash + 1));
  }
  if (!first.empty()) write(first);
  for (;;) {
    {
      platform::MutexLock hold(queueMutex_);
      if (!stopping_) wake_.wait_for(queueMutex_, period_);
      if (stopping_) return;
    }
    std::vector<Event> events = takeQueued();
    const std::string lines = linesOf(events, false);
    if (lines.empty()) continue;
    write(lines);
    // Only after lines of events: a file that holds no more than the leases listed at
    // its head (a large table, a small limit) is not rotated again and again.
    if (file_ && file_->size() >= limits_.fileBytes) rotate();
  }
}

std::string UsageLog::linesOf(std::vector<Event>& events, bool final) {
  std::string lines;
  for (Event& event : events) {
    switch (event.kind) {
      case Event::Kind::grant:
      case Event::Kind::regrant:
        lines += usage::grantLine(event.lease, event.kind == Event::Kind::regrant);
        break;
      case Event::Kind::end:
        lines += usage::endLine(event.lease, event.how, event.at);
        break;
      case Event::Kind::pool:
        lines += usage::poolLine(event.at, event.pool);
        break;
      case Event::Kind::refusal:
        fold(event, lines);
        break;
      case Event::Kind::admin:
        lines += event.line;
        break;
    }
  }
  const std::int64_t thisMinute = platform::currentTime() / 60;
  for (std::map<std::string, Fold>* folds : {&clientFolds_, &otherClientsFolds_}) {
    for (auto it = folds->begin(); it != folds->end();) {
      const Fold& fold = it->second;
      if (!final && fold.minute >= thisMinute) {
        ++it;
        continue;
      }
      lines += lineOf(fold);
      it = folds->erase(it);
    }
  }
  return lines;
}

void UsageLog::fold(Event& refusal, std::string& lines) {
  const std::int64_t minute = refusal.at / 60;
  std::map<std::string, Fold>* folds = &clientFolds_;
  std::string key = foldKey(refusal.lease, refusal.reason, refusal.rule);
  auto found = folds->find(key);
  // A client not yet folded, with every place taken: counted among the other clients.
  // The places free up as the folds of ended minutes are written, at every batch.
  const bool otherClients = found == folds->end() && folds->size() >= maxFoldedClients;
  if (otherClients) {
    folds = &otherClientsFolds_;
    key = otherClientsKey(refusal.reason, refusal.rule);
    found = folds->find(key);
    // A rule not yet folded, with every place taken: counted without its rule, in the
    // one fold of its reason that names none (which a pool-full refusal's already is).
    if (found == folds->end() && folds->size() >= maxFoldedRules) {
      refusal.rule.clear();
      key = otherClientsKey(refusal.reason, refusal.rule);
      found = folds->find(key);
    }
  }
  if (found != folds->end() && found->second.minute == minute) {
    ++found->second.count;
    found->second.last = refusal.at;
    return;
  }
  if (found != folds->end()) {
    lines += lineOf(found->second);
    folds->erase(found);
  }
  folds->emplace(std::move(key),
                 Fold{otherClients, otherClients ? TokenLease() : std::move(refusal.lease),
                      refusal.reason, std::move(refusal.rule), minute, 1, refusal.at, refusal.at});
}

std::string UsageLog::lineOf(const Fold& fold) {
  if (fold.otherClients) {
    return usage::otherClientsRefusalLine(fold.reason, fold.rule, fold.count, fold.first,
                                          fold.last);
  }
  return usage::refusalLine(fold.request, fold.reason, fold.rule, fold.count, fold.first,
                            fold.last);
}

void UsageLog::write(const std::string& lines) {
  const bool written = file_ && file_->append(lines) && file_->flush();
  if (written && writeFailing_) sharedLog.warn("The usage log %s is written again.", path_.c_str());
  if (!written && !writeFailing_) {
    sharedLog.error("The usage log %s cannot be written; usage is not recorded until it can.",
                    path_.c_str());
  }
  writeFailing_ = !written;
  if (follower_) follower_->written(lines);
}

void UsageLog::rotate() {
  std::vector<TokenLease> held;
  std::int32_t pool = 0;
  std::vector<Event> before;
  // With the table held, no event can come between the leases listed and the events
  // taken: those belong to the file that ends, the rest to the new one.
  table_.read(false, [&](const LeaseList& leases) {
    held = leases.toVector();
    pool = data_.tokenCount;
    before = takeQueued();
  });
  const std::string lines = linesOf(before, false);
  if (!lines.empty()) write(lines);
  file_.reset();
  const bool moved = moveCurrentAside();
  if (!moved && !rotationFailing_) {
    sharedLog.error("The usage log %s cannot be rotated (a file of it cannot be moved or "
                    "deleted); it grows past its limit until it can.",
                    path_.c_str());
  }
  if (moved && rotationFailing_) sharedLog.warn("The usage log %s is rotated again.", path_.c_str());
  rotationFailing_ = !moved;
  std::string error;
  file_ = platform::openAppendFile(path_, error);
  if (!file_) sharedLog.error("The usage log cannot be opened again: %s", error.c_str());
  if (moved) write(usage::heldLine("leases", platform::currentTime(), pool, held));
}

bool UsageLog::moveCurrentAside() {
  if (limits_.files == 1) return platform::removeFile(path_);
  // Files a larger limit left, beyond the number kept, go.
  for (int n = limits_.files;; ++n) {
    if (!platform::removeFile(olderPath(n))) break;
  }
  // The files from number 1 up to the first free number each move up one; when none is
  // free, the oldest kept goes to make room. Every move goes to a free name, and a move
  // that fails stops the rotation, so an earlier failure (on Windows, a reader that holds
  // a file) never makes a later try delete or overwrite a file.
  int free = 1;
  while (free < limits_.files - 1 && platform::fileExists(olderPath(free))) ++free;
  if (free == limits_.files - 1 && platform::fileExists(olderPath(free)) &&
      !platform::removeFile(olderPath(free))) {
    return false;
  }
  for (int n = free - 1; n >= 1; --n) {
    if (!platform::renameFile(olderPath(n), olderPath(n + 1))) return false;
  }
  return platform::renameFile(path_, olderPath(1));
}

}  // namespace vorn
