// The POSIX instance marker: an exclusive flock on `<recordName>.lock` beside the
// record. flock rather than fcntl locks: an fcntl lock belongs to the process and goes
// away when any descriptor of the file is closed, a flock belongs to the one open
// descriptor that holds it. The kernel drops it when the holder ends, however it ends.
#include "platform/instance_marker.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Whether a failed open means that this process cannot use the state directory at all
// (it may not write or read there, or the directory cannot exist), rather than that
// the lock could not be looked at for some passing reason.
bool directoryUnusable(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ENOENT ||
         error == ENOTDIR;
}

}  // namespace

bool claimInstanceMarker(const std::string& /*serverName*/, const std::string& recordName) {
  const std::string directory = lockDirectory(recordName);
  // Created as the record store creates it, so that the first start on a new state
  // directory finds its lock.
  ::mkdir(directory.c_str(), 0755);
  const std::string path = directory + "/" + recordName + ".lock";
  // No O_TRUNC: the file is never written. O_NOFOLLOW: a link put in place of the lock
  // file must not make a root server create a file elsewhere.
  const int flags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | flags, 0644);
  // flock needs no write access: a user who may only read the lock file still learns
  // whether a server holds it.
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | flags);
  if (fd < 0) return !directoryUnusable(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return true;
  }
  // The descriptor stays open for the life of the process: it holds the lock.
  return false;
}

}  // namespace platform
