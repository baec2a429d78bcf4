// Append-only files on POSIX: O_APPEND writes, fdatasync to flush. They lie in the
// state directory, so they are opened as its other files are (state_files.h).
#include "platform/append_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/state_files.h"

namespace platform {
namespace {

// Owns `fd_` and closes it when destroyed. `size_` starts at the file's length from fstat and
// grows by every byte written, so size() needs no system call; writes to the file from elsewhere
// are not counted.
class PosixAppendFile : public AppendFile {
 public:
  PosixAppendFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~PosixAppendFile() override { ::close(fd_); }

  bool append(const std::string& bytes) override {
    std::size_t written = 0;
    // write may take fewer bytes than asked, so the loop resumes after the last byte taken and
    // retries a call cut short by a signal. On any other error it returns false, and the bytes
    // already written stay in the file and in `size_`.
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

  // fdatasync flushes the data and the length needed to read it back, but not times such as the
  // modification time.
  bool flush() override { return ::fdatasync(fd_) == 0; }
  std::uint64_t size() const override { return size_; }

 private:
  const int fd_;
  std::uint64_t size_;
};

}  // namespace

// "/var/lib/vorn/x.log" splits into folder "/var/lib/vorn" and name "x.log"; a path with no slash
// opens in ".". The directory descriptor is closed on every path once the file is open or has
// failed.
std::unique_ptr<AppendFile> openAppendFile(const std::string& path, std::string& error) {
  const std::string folder = folderOf(path);
  const std::string::size_type slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  StateFileFailure failure;
  const int directory = openStateDirectory(folder, false, failure);
  const int fd = directory < 0 ? -1
                               : openStateFile(directory, folder, name, O_WRONLY | O_APPEND | O_CREAT,
                                               failure);
  if (directory >= 0) ::close(directory);
  struct stat status {};
  if (fd >= 0 && ::fstat(fd, &status) != 0) {
    failure = systemFailure("fstat", path);
    ::close(fd);
  } else if (fd >= 0) {
    return std::make_unique<PosixAppendFile>(fd, static_cast<std::uint64_t>(status.st_size));
  }
  error = failure.text;
  return nullptr;
}

// std::rename on POSIX replaces an existing `to`.
bool renameFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

// lstat does not follow links, so a dangling link counts as existing.
bool fileExists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

std::string folderOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace platform
