// Small files of the state directory that several processes read and change, such as
// the web administration's accounts: vornctl and a running server both change them, so
// a change takes the file's lock, reads the file afresh and replaces it whole. Each file
// is named by the directory and its name in it, and is for its owner alone: on POSIX it
// is made 0600 from the start (never readable by others, even for a moment), opened
// never through a link, and given to the directory's owner when root makes it, as the
// state directory's records are (platform/posix/state_files.h); on Windows it takes
// the access list of its folder, as the records beside the journal do.
//
// A replacement is a new file beside the old one, flushed to disk and renamed over it,
// so that a reader sees the old file or the new one, never a mix, and a crash leaves
// one of them. Readers take no lock.
//
// Threads: no state; callable from any thread. A lock held by one thread keeps out the
// other threads of the process as it keeps out other processes.
#pragma once

#include <memory>
#include <string>

#include "platform/record_store.h"

namespace platform {

// An exclusive lock on one lock file, held until this object is destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// Takes the exclusive lock on the file `name` of the directory `directory`, making the
// directory and the file (empty) when there are none; waits while another holder has
// it. Returns the holder, or nothing, with the reason (the call, the path, the
// system's account) in `error`, when the lock cannot be had.
std::unique_ptr<FileLock> lockPrivateFile(const std::string& directory, const std::string& name,
                                          std::string& error);

// Reads the whole file `name` of `directory` into `bytes` (empty unless found). An
// empty file and a missing file or directory are both `absent`; `unreadable` sets
// `error`.
ReadOutcome readPrivateFile(const std::string& directory, const std::string& name,
                            std::string& bytes, std::string& error);

// Replaces the file `name` of `directory` with `bytes` (through the temporary file
// `name`.new, so callers serialise their replacements of one file with its lock),
// making the directory when there is none. Returns false, with the reason in `error`,
// when it could not; the file is then as it was.
bool replacePrivateFile(const std::string& directory, const std::string& name,
                        const std::string& bytes, std::string& error);

// What tells one version of a file from another without reading it: its identity is
// a text (the file's number, size and times) that changes when the file is replaced
// or written. A file changed within the last second is not `settled`: a second change
// within the same tick of the file system's clock could leave every part of it as it
// was, so a caller rereads such a file rather than trusting its identity. A missing
// file has an identity of its own; one that cannot be looked at has an empty one.
struct FileVersion {
  std::string identity;
  bool settled = false;
};
FileVersion privateFileVersion(const std::string& directory, const std::string& name);

}  // namespace platform
