// Files that grow at their end, such as the usage log, kept in the folder of the
// record's journal (see record_store.h: the state directory on POSIX,
// %ProgramData%\VORN on Windows), and the renames and deletions that rotate them.
// A crash keeps every byte of an append whose flush returned true, and may keep any
// beginning of what was appended after it.
//
// Threads: one file is used by one thread at a time; different files by any.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class AppendFile {
 public:
  virtual ~AppendFile() = default;

  // Adds `bytes` at the end. Returns false when they could not all be written.
  virtual bool append(const std::string& bytes) = 0;
  // Makes what was appended durable. Returns false when that could not be assured.
  virtual bool flush() = 0;
  // The file's length, what this object appended included.
  virtual std::uint64_t size() const = 0;
};

// Opens `path` for appending, creating it when there is none. Returns nothing, with
// the reason (the call, the path, the system's account) in `error`, when it cannot.
std::unique_ptr<AppendFile> openAppendFile(const std::string& path, std::string& error);

// Renames `from` to `to`, replacing `to`. Returns false when it failed.
bool renameFile(const std::string& from, const std::string& to);
// Deletes `path`. Returns false when it failed or there was none.
bool removeFile(const std::string& path);
// Whether anything (a file, a folder) has the name `path`.
bool fileExists(const std::string& path);

// The folder of the file `path`, without its last separator.
std::string folderOf(const std::string& path);

}  // namespace platform
