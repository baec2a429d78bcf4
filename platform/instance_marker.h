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

// What a claim found.
struct MarkerClaim {
  enum class Outcome {
    claimed,  // this process holds the marker now
    held,     // another holder has it (a second claim in the same process counts as one)
    failed,   // whether another holder has it cannot be told: `error` says why
  };
  Outcome outcome = Outcome::failed;
  // For `failed`: the call that failed, on what, and the system's error text and
  // number ("open /var/lib/vorn/x.lock: Permission denied (errno 13)").
  std::string error;
  // For `failed`: whether the call was refused for want of rights (EACCES or EPERM;
  // ERROR_ACCESS_DENIED), which running as an administrator would cure.
  bool accessDenied = false;
};

// Claims the marker of the server `serverName` that keeps its state in the record
// `recordName`, and keeps it for the rest of the process (the handle or descriptor is
// never closed, and is not inherited by programs the process starts).
//
// A server must start only on `claimed`. `held` is answered only when another holder
// was found (on Windows, a mutex of the marker's name that SYSTEM, the Administrators or
// this account owns; one that somebody else made is `failed`, and says whose it is); every other failure (the lock file can be neither created nor opened, the
// lock cannot be taken, the process is out of handles) is `failed` with its cause. On
// POSIX a lock file that exists and can only be read is still locked, so that a process
// without write rights sees a server that runs, and holds the marker when none does.
MarkerClaim claimInstanceMarker(const std::string& serverName, const std::string& recordName);

}  // namespace platform
