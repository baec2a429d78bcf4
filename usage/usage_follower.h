// What follows the usage log as the server writes it, to keep figures of its own up to
// date without rereading the files (the web administration's overview does): told once
// to read the files as they are, then every line written after that, exactly once.
//
// Threads: both calls come from the usage log's writing thread, one at a time; while
// catchUp runs, the log writes nothing (the events meanwhile wait in its queue), so the
// files it reads hold none of the lines it will be told of.
#pragma once

#include <string>

namespace vorn {

class UsageFollower {
 public:
  virtual ~UsageFollower() = default;
  // Read the log's files `folder`/`name`.usage[.N].jsonl as they are now.
  virtual void catchUp(const std::string& folder, const std::string& name) = 0;
  // Whole lines, each ending in a line end, just written to the log (or, when a write
  // failed, meant for it).
  virtual void written(const std::string& lines) = 0;
};

}  // namespace vorn
