// The usage logs of several servers of one shared pool read as one: each server writes
// the events of its own changes to its own log, so together the logs hold every event
// once. The lines are handed on in time order across the logs, each log's lines in the
// order its server wrote them, each with the number of the log it came from, so that
// the report can tell one server's lists of the leases held from another's.
//
// A log's lines are close to time order but may step back (an expiry noticed late), so
// the merge picks the log whose next line carries the earliest time, and the report
// puts the rest in order as it does for a single log.
//
// One reader belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "report/usage_files.h"
#include "report/usage_line.h"

namespace vorn::report {

class MergedUsageLogs {
 public:
  explicit MergedUsageLogs(const std::vector<UsageLogLocation>& logs);

  // Opens the files of every log that a report from `since` needs. Returns false when
  // one of the logs has no file, or one cannot be opened; error() then says which.
  bool open(std::int64_t since);

  // The next line of all logs into `line`, and the number of its log (its place in
  // the list given) into `log`; false when every log has ended.
  bool next(UsageLine& line, std::size_t& log);

  // The paths opened: log after log, each oldest first.
  std::vector<std::string> paths() const;
  // What reading skipped, over all logs.
  UsageReadCounts counts() const;
  const std::string& error() const { return error_; }

 private:
  struct Log {
    std::unique_ptr<UsageLogReader> reader;
    UsageLine head;  // its next line, while `hasHead`
    bool hasHead = false;
  };
  std::vector<Log> logs_;
  std::string error_;
};

}  // namespace vorn::report
