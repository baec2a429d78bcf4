/*
 * Gives a file root made to the directory's owner and group, making no call when the process is
 * not root or the owners already match.
 */
#include "platform/posix/directory_owner.h"

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool giveToDirectoryOwner(int fd, const std::string& directory) {
  if (::geteuid() != 0) return true;
  struct stat owner {};
  struct stat file {};
  if (::stat(directory.c_str(), &owner) != 0 || ::fstat(fd, &file) != 0) return false;
  if (file.st_uid == owner.st_uid && file.st_gid == owner.st_gid) return true;
  return ::fchown(fd, owner.st_uid, owner.st_gid) == 0;
}

}  // namespace platform
