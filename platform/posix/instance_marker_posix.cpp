// The POSIX instance marker: an exclusive flock on `<recordName>.lock` beside the
// record. flock rather than fcntl locks: an fcntl lock belongs to the process and goes
// away when any descriptor of the file is closed, a flock belongs to the one open
// descriptor that holds it. The kernel drops it when the holder ends, however it ends.
#include "platform/instance_marker.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/directory_owner.h"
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

MarkerClaim failure(const char* call, const std::string& path, int error) {
  MarkerClaim claim;
  claim.outcome = MarkerClaim::Outcome::failed;
  claim.error = std::string(call) + " " + path + ": " + std::strerror(error) + " (errno " +
                std::to_string(error) + ")";
  claim.accessDenied = error == EACCES || error == EPERM;
  return claim;
}

}  // namespace

MarkerClaim claimInstanceMarker(const std::string& /*serverName*/, const std::string& recordName) {
  const std::string directory = lockDirectory(recordName);
  // Created as the record store creates it, so that the first start on a new state
  // directory finds its lock.
  ::mkdir(directory.c_str(), 0755);
  const std::string path = directory + "/" + recordName + ".lock";
  // No O_TRUNC: the file is never written. O_NOFOLLOW: a link put in place of the lock
  // file must not make a root server create a file elsewhere.
  const int flags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | flags, 0644);
  if (fd < 0) {
    // flock needs no write access: a user who may only read the lock file still learns
    // whether a server holds it. When that open fails too, the first one's cause is
    // the one to tell (the second then usually finds no file).
    const int openError = errno;
    fd = ::open(path.c_str(), O_RDONLY | flags);
    if (fd < 0) return failure("open", path, openError);
  } else if (!giveToDirectoryOwner(fd, directory)) {
    // A lock file root made and kept would turn the service's own open for writing away.
    const int ownerError = errno;
    ::close(fd);
    return failure("fchown", path, ownerError);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int lockError = errno;
    ::close(fd);
    if (lockError == EWOULDBLOCK) return MarkerClaim{MarkerClaim::Outcome::held, "", false};
    return failure("flock", path, lockError);
  }
  // The descriptor stays open for the life of the process: it holds the lock.
  return MarkerClaim{MarkerClaim::Outcome::claimed, "", false};
}

}  // namespace platform
