// A file an operator names for a program's output (vornctl report --html FILE), which
// root may write: it is replaced whole, through a new file beside it renamed over it,
// so that a reader never sees half of it and a crash leaves the old one or the new one.
// Only a regular file is replaced: a link, a fifo, a device or a folder at that name is
// refused, as the operator asked for a file and root must not write through a name
// somebody else may have prepared. The new file is for its owner alone (POSIX mode
// 0600), as a report names users and computers.
//
// Threads: no state; callable from any thread.
#pragma once

#include <string>

namespace platform {

// Writes `bytes` as the file `path`, replacing a regular file of that name. Returns
// false, with the reason (the call, the path, the system's account, or the refusal) in
// `error`, when it could not; whatever was at `path` is then left as it was.
bool replaceReportFile(const std::string& path, const std::string& bytes, std::string& error);

}  // namespace platform
