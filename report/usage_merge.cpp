#include "report/usage_merge.h"

#include <utility>

namespace vorn::report {

MergedUsageLogs::MergedUsageLogs(const std::vector<UsageLogLocation>& logs) {
  for (const UsageLogLocation& location : logs) {
    Log log;
    log.reader = std::make_unique<UsageLogReader>(location);
    logs_.push_back(std::move(log));
  }
}

bool MergedUsageLogs::open(std::int64_t since) {
  for (Log& log : logs_) {
    if (!log.reader->open(since)) {
      error_ = log.reader->error();
      return false;
    }
  }
  for (Log& log : logs_) log.hasHead = log.reader->next(log.head);
  return true;
}

bool MergedUsageLogs::next(UsageLine& line, std::size_t& log) {
  std::size_t earliest = logs_.size();
  for (std::size_t i = 0; i < logs_.size(); ++i) {
    if (!logs_[i].hasHead) continue;
    if (earliest == logs_.size() || logs_[i].head.time < logs_[earliest].head.time) earliest = i;
  }
  if (earliest == logs_.size()) return false;
  Log& from = logs_[earliest];
  // The caller's line object becomes the log's next head, so that no line (whose list
  // of leases may be long) is copied.
  std::swap(line, from.head);
  from.hasHead = from.reader->next(from.head);
  log = earliest;
  return true;
}

std::vector<std::string> MergedUsageLogs::paths() const {
  std::vector<std::string> paths;
  for (const Log& log : logs_) {
    const std::vector<std::string> own = log.reader->paths();
    paths.insert(paths.end(), own.begin(), own.end());
  }
  return paths;
}

UsageReadCounts MergedUsageLogs::counts() const {
  UsageReadCounts all;
  for (const Log& log : logs_) {
    const UsageReadCounts& own = log.reader->counts();
    all.lines += own.lines;
    if (all.invalidLines == 0) all.firstInvalid = own.firstInvalid;
    all.invalidLines += own.invalidLines;
    all.cutLines.insert(all.cutLines.end(), own.cutLines.begin(), own.cutLines.end());
  }
  return all;
}

}  // namespace vorn::report
