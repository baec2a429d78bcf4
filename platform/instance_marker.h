// The marker of a running server instance: while one process holds it, every other
// process that claims it for the same state is told that a server runs. Its reach is
// the reach of the record store, so that two servers can never share one record:
// - Windows: the state is the one registry key of the machine, so the marker is
//   machine-wide, a named mutex `Global\<serverName>`, which a console in a user
//   session and the service in session 0 both see.
// - POSIX: the state is a directory ($STATE_DIRECTORY, or /var/lib/vorn), so the marker
//   is an exclusive lock (flock) on `<recordName>.lock` beside the record in that
//   directory. Servers on different state directories do not see each other; on one
//   directory they do, even from different network namespaces or user sessions.
// Either way the kernel releases the marker however its holder ends, even by kill -9,
// so a crashed server never leaves a stale marker behind. The lock file itself stays:
// its presence means nothing, only the lock on it does.
// Safe to call from any thread; every call is a claim of its own.
#pragma once

#include <string>

namespace platform {

// Claims the marker of the server `serverName` that keeps its state in the record
// `recordName`, and keeps it for the rest of the process (the handle or descriptor is
// never closed, and is not inherited by programs the process starts).
//
// Returns true when another holder exists (a second claim in the same process counts
// as one), or when that cannot be told: the lock or mutex exists but cannot be
// taken, or the process is out of handles. A server must not start then.
//
// Returns false when this process is now the holder. On POSIX it also returns false,
// without holding anything, when the lock file can be neither created nor opened
// because the state directory cannot be made or this user may not write or read
// there. Such a process cannot save the record beside it either, and the save it
// tries next is what tells the operator the true cause ("the server state cannot be
// saved", run as root); answering "another server runs" would send them looking for
// a server that is not there. A lock file that exists and can be read is always locked,
// so a process without write rights still sees a server that runs.
bool claimInstanceMarker(const std::string& serverName, const std::string& recordName);

}  // namespace platform
