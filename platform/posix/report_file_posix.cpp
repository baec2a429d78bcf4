// The new file is made exclusively under a name of its own beside the target, so that
// no link at that name can make it land elsewhere; the target is looked at without
// following a link, and the rename replaces the name, never what a link points to.
#include "platform/report_file.h"

#include "platform/posix/state_files.h"
#include "platform/posix/write_all.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::string systemError(const char* call, const std::string& path) {
  return systemFailure(call, path).text;
}

}  // namespace

bool replaceReportFile(const std::string& path, const std::string& bytes, std::string& error) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISREG(existing.st_mode)) {
      error = path + " is not a regular file (a link, a fifo, a device or a folder), so it is "
                     "left alone";
      return false;
    }
  } else if (errno != ENOENT) {
    error = systemError("lstat", path);
    return false;
  }
  const std::string temporary = path + ".new-" + std::to_string(::getpid());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = systemError("open", temporary);
    return false;
  }
  const char* call = !writeAll(fd, bytes) ? "write" : ::fsync(fd) != 0 ? "fsync" : nullptr;
  if (call != nullptr) error = systemError(call, temporary);
  if (::close(fd) != 0 && call == nullptr) {
    call = "close";
    error = systemError(call, temporary);
  }
  if (call == nullptr && ::rename(temporary.c_str(), path.c_str()) != 0) {
    call = "rename";
    error = systemError(call, temporary);
  }
  if (call != nullptr) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace platform
