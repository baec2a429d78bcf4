// Append-only files on POSIX: O_APPEND writes, fdatasync to flush.
#include "platform/append_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/directory_owner.h"

namespace platform {
namespace {

class PosixAppendFile : public AppendFile {
 public:
  PosixAppendFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~PosixAppendFile() override { ::close(fd_); }

  bool append(const std::string& bytes) override {
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t put = ::write(fd_, bytes.data() + written, bytes.size() - written);
      if (put < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      written += static_cast<std::size_t>(put);
      size_ += static_cast<std::uint64_t>(put);
    }
    return true;
  }

  bool flush() override { return ::fdatasync(fd_) == 0; }
  std::uint64_t size() const override { return size_; }

 private:
  const int fd_;
  std::uint64_t size_;
};

}  // namespace

std::unique_ptr<AppendFile> openAppendFile(const std::string& path, std::string& error) {
  // O_NOFOLLOW: a link put in the file's place must not make a root server write
  // elsewhere.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  struct stat status {};
  // A server run as root on the service's state directory leaves a usage log the
  // service can go on appending to.
  const char* call = fd < 0                                       ? "open "
                     : !giveToDirectoryOwner(fd, folderOf(path))  ? "fchown "
                     : ::fstat(fd, &status) != 0                  ? "fstat "
                                                                  : nullptr;
  if (call != nullptr) {
    const int failure = errno;
    error = std::string(call) + path + ": " + std::strerror(failure) + " (errno " +
            std::to_string(failure) + ")";
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return std::make_unique<PosixAppendFile>(fd, static_cast<std::uint64_t>(status.st_size));
}

bool renameFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool fileExists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

std::string folderOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace platform
