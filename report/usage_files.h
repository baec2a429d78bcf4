// The files of the server's usage log (docs/usage-log.md) and the reading of their
// lines in the order the server wrote them: `<name>.usage.N.jsonl` from the highest N
// (the oldest) down to 1, then `<name>.usage.jsonl`, the file being written.
//
// The files are opened before any is read, newest first, so that a rotation by the
// server in the meantime (which renames each file to the next number) cannot make the
// reader miss one: it can at most see one file under two names, which it knows by
// their identical first line and reads once. Since each file begins with a line of
// the leases held, a report from a given moment needs no file older than the newest
// one that begins before it; older files are not opened.
//
// A line that is not a valid usage line is skipped and counted. A line cut short is
// skipped with a note of its own: the last line of a file without its line end (a
// crash cut it, or the server is writing it), one just before a `start` line (the
// server begins its start on a new line after a crash), or a piece in front of a whole
// line on the same line (which is still read).
//
// A log may also be a single file named alone (a copy taken from another server, say):
// that file is read whole.
//
// One reader belongs to one thread.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "report/usage_line.h"

namespace vorn::report {

// What reading skipped, for the report's notes.
struct UsageReadCounts {
  std::uint64_t lines = 0;         // valid lines read
  std::uint64_t invalidLines = 0;  // not valid usage lines, skipped
  std::string firstInvalid;        // "<path> line <n>" of the first of them
  std::vector<std::string> cutLines;  // "<path> line <n>": a line cut short, skipped
};

// Where one server's usage log lies: the files `folder`/`name`.usage[.N].jsonl, or,
// when `file` is set, that one file alone.
struct UsageLogLocation {
  std::string folder;
  std::string name;
  std::string file;
};

class UsageLogReader {
 public:
  explicit UsageLogReader(UsageLogLocation location);
  ~UsageLogReader();
  UsageLogReader(const UsageLogReader&) = delete;
  UsageLogReader& operator=(const UsageLogReader&) = delete;

  // Opens the files a report from `since` needs. Returns false when there is no usage
  // log file, or one cannot be opened; error() then says which and why.
  bool open(std::int64_t since);

  // The paths opened, oldest first.
  std::vector<std::string> paths() const;

  // The next valid line, in the order the server wrote them, into `line`; false when
  // the files have no more.
  bool next(UsageLine& line);

  const UsageReadCounts& counts() const { return counts_; }
  const std::string& error() const { return error_; }

  // The name of the file being written, and of the rotated file `number`.
  static std::string currentFileName(const std::string& name);
  static std::string rotatedFileName(const std::string& name, std::uint64_t number);
  // The `name` of a file called `name`.usage[.N].jsonl; nothing for any other file.
  static std::optional<std::string> logNameOf(const std::string& fileName);

 private:
  struct OpenFile;

  bool openFolder(std::int64_t since);
  bool openOneFile();
  // Takes an invalid line seen before: one cut short when the next line is a start.
  void settle(bool beforeStart);

  const UsageLogLocation location_;
  std::vector<std::unique_ptr<OpenFile>> files_;  // newest first
  std::size_t reading_ = 0;  // files read to their end, oldest first
  std::string unsettled_;    // "<path> line <n>" of an invalid line not yet taken
  UsageReadCounts counts_;
  std::string error_;
};

}  // namespace vorn::report
