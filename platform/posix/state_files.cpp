#include "platform/posix/state_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr mode_t fileMode = 0600;
constexpr mode_t directoryMode = 0700;

// Whether this process may change the mode of what `status` describes.
bool mayChangeMode(const struct stat& status) {
  const uid_t self = ::geteuid();
  return self == 0 || self == status.st_uid;
}

// Gives the open file `fd` (described by `file`) to the owner and group of
// `directory`, when this process is root and they differ. Returns false, with errno
// set, when the directory cannot be looked at or the file cannot be given.
bool giveToDirectoryOwner(int fd, const struct stat& file, int directory) {
  if (::geteuid() != 0) return true;
  struct stat owner {};
  if (::fstat(directory, &owner) != 0) return false;
  if (file.st_uid == owner.st_uid && file.st_gid == owner.st_gid) return true;
  return ::fchown(fd, owner.st_uid, owner.st_gid) == 0;
}

}  // namespace

StateFileFailure systemFailure(const char* call, const std::string& path) {
  const int error = errno;
  return {std::string(call) + " " + path + ": " + std::strerror(error) + " (errno " +
              std::to_string(error) + ")",
          error};
}

int openStateDirectory(const std::string& path, bool create, StateFileFailure& failure) {
  // Where the package and systemd (StateDirectory=) made no directory, only root can
  // make it; a failure here shows as the open's below.
  if (create) ::mkdir(path.c_str(), directoryMode);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory this user may search but not list still serves the calls below.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    failure = systemFailure("open", path);
    return -1;
  }
  struct stat status {};
  // A directory that others share (sticky, as /tmp is) is not ours to close.
  if (::fstat(fd, &status) == 0 && (status.st_mode & 077) != 0 &&
      (status.st_mode & S_ISVTX) == 0 && mayChangeMode(status)) {
    ::fchmod(fd, directoryMode);
  }
  return fd;
}

int openStateFile(int directory, const std::string& directoryPath, const std::string& name,
                  int flags, StateFileFailure& failure) {
  const std::string path = directoryPath + "/" + name;
  // O_NONBLOCK: opening a fifo planted here would otherwise wait for a writer; it has
  // no effect on a regular file, the only kind kept open.
  const int fd = ::openat(directory, name.c_str(),
                          flags | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, fileMode);
  if (fd < 0) {
    if (errno == ELOOP) {
      failure = {"open " + path + ": it is a symbolic link, which is never followed", ELOOP};
    } else {
      failure = systemFailure("open", path);
    }
    return -1;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    failure = systemFailure("fstat", path);
    ::close(fd);
    return -1;
  }
  // More than one link: the same file has another name, perhaps outside. No link at
  // all is a file that a rename replaced after it was opened, which is fine.
  const char* refusal = !S_ISREG(status.st_mode) ? "it is not a regular file"
                        : status.st_nlink > 1    ? "it has more than one link"
                                                 : nullptr;
  if (refusal != nullptr) {
    failure = {"open " + path + ": " + refusal + ", so it is left alone", 0};
    ::close(fd);
    return -1;
  }
  if ((status.st_mode & 07777) != fileMode && mayChangeMode(status)) ::fchmod(fd, fileMode);
  if ((flags & O_ACCMODE) != O_RDONLY && !giveToDirectoryOwner(fd, status, directory)) {
    failure = systemFailure("fchown", path);
    ::close(fd);
    return -1;
  }
  return fd;
}

int createStateFile(int directory, const std::string& directoryPath, const std::string& name,
                    StateFileFailure& failure) {
  if (::unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT) {
    failure = systemFailure("unlink", directoryPath + "/" + name);
    return -1;
  }
  return openStateFile(directory, directoryPath, name, O_WRONLY | O_CREAT | O_EXCL, failure);
}

}  // namespace platform
