// The POSIX instance marker: an exclusive flock on `<recordName>.lock` beside the
// record. flock rather than fcntl locks: an fcntl lock belongs to the process and goes
// away when any descriptor of the file is closed, a flock belongs to the one open
// descriptor that holds it. The kernel drops it when the holder ends, however it ends.
#include "platform/instance_marker.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/posix/state_files.h"
#include "platform/record_store.h"

namespace platform {
namespace {

// The record store decides where the record lives; the lock goes in the same
// directory, so that it always follows the state directory the record follows.
std::string lockDirectory(const std::string& recordName) {
  const std::string record = openSystemRecordStore()->location(recordName, RecordKind::state);
  const std::string::size_type slash = record.rfind('/');
  return slash == std::string::npos ? std::string(".") : record.substr(0, slash);
}

MarkerClaim failure(const StateFileFailure& cause) {
  MarkerClaim claim;
  claim.outcome = MarkerClaim::Outcome::failed;
  claim.error = cause.text;
  claim.accessDenied = cause.number == EACCES || cause.number == EPERM;
  return claim;
}

}  // namespace

MarkerClaim claimInstanceMarker(const std::string& /*serverName*/, const std::string& recordName) {
  const std::string directory = lockDirectory(recordName);
  // Created as the record store creates it, so that the first start on a new state
  // directory finds its lock.
  StateFileFailure cause;
  const int folder = openStateDirectory(directory, true, cause);
  if (folder < 0) return failure(cause);
  const std::string name = recordName + ".lock";
  const std::string path = directory + "/" + name;
  // No O_TRUNC: the file is never written. Made 0600, as only the server's own user
  // and root may hold it: a lock file anyone could open would let anyone keep the
  // server from starting.
  int fd = openStateFile(folder, directory, name, O_RDWR | O_CREAT, cause);
  if (fd < 0 && cause.number != 0 && cause.number != ELOOP) {
    // flock needs no write access: a user who may only read the lock file still learns
    // whether a server holds it. When that open fails too, the first one's cause is
    // the one to tell (the second then usually finds no file).
    StateFileFailure readCause;
    fd = openStateFile(folder, directory, name, O_RDONLY, readCause);
  }
  ::close(folder);
  if (fd < 0) return failure(cause);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int lockError = errno;
    ::close(fd);
    if (lockError == EWOULDBLOCK) return MarkerClaim{MarkerClaim::Outcome::held, "", false};
    errno = lockError;
    return failure(systemFailure("flock", path));
  }
  // The descriptor stays open for the life of the process: it holds the lock.
  return MarkerClaim{MarkerClaim::Outcome::claimed, "", false};
}

}  // namespace platform
