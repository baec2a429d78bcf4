// Private files through the state directory's safe opening (state_files.h): a lock is
// a flock on a lock file of its own (a flock belongs to the open descriptor, so two
// threads of one process exclude each other as two processes do); a replacement is a
// new file made exclusively, flushed, renamed over the old one, and the rename flushed
// with the directory.
#include "platform/private_file.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/state_files.h"
#include "platform/posix/write_all.h"

namespace platform {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

class FlockHolder final : public FileLock {
 public:
  explicit FlockHolder(int fd) : fd_(fd) {}
  // Closing the descriptor releases its lock.
  ~FlockHolder() override { ::close(fd_); }

 private:
  int fd_;
};

bool readAll(int fd, std::string& bytes) {
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::unique_ptr<FileLock> lockPrivateFile(const std::string& directory, const std::string& name,
                                          std::string& error) {
  StateFileFailure failure;
  Descriptor folder(openStateDirectory(directory, true, failure));
  if (folder.get() < 0) {
    error = failure.text;
    return nullptr;
  }
  // Never written: only the lock on it means anything.
  const int fd = openStateFile(folder.get(), directory, name, O_RDWR | O_CREAT, failure);
  if (fd < 0) {
    error = failure.text;
    return nullptr;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    error = systemFailure("flock", directory + "/" + name).text;
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FlockHolder>(fd);
}

ReadOutcome readPrivateFile(const std::string& directory, const std::string& name,
                            std::string& bytes, std::string& error) {
  bytes.clear();
  StateFileFailure failure;
  Descriptor folder(openStateDirectory(directory, false, failure));
  if (folder.get() < 0) {
    // ENOTDIR: the path runs through a file, so nothing is there.
    if (failure.number == ENOENT || failure.number == ENOTDIR) return ReadOutcome::absent;
    error = failure.text;
    return ReadOutcome::unreadable;
  }
  Descriptor file(openStateFile(folder.get(), directory, name, O_RDONLY, failure));
  if (file.get() < 0) {
    if (failure.number == ENOENT) return ReadOutcome::absent;
    error = failure.text;
    return ReadOutcome::unreadable;
  }
  if (!readAll(file.get(), bytes)) {
    error = systemFailure("read", directory + "/" + name).text;
    bytes.clear();
    return ReadOutcome::unreadable;
  }
  return bytes.empty() ? ReadOutcome::absent : ReadOutcome::found;
}

bool replacePrivateFile(const std::string& directory, const std::string& name,
                        const std::string& bytes, std::string& error) {
  StateFileFailure failure;
  Descriptor folder(openStateDirectory(directory, true, failure));
  if (folder.get() < 0) {
    error = failure.text;
    return false;
  }
  const std::string temporary = name + ".new";
  // Made 0600 by the open itself, so its bytes are never readable by others.
  Descriptor file(createStateFile(folder.get(), directory, temporary, failure));
  if (file.get() < 0) {
    error = failure.text;
    return false;
  }
  const char* call = !writeAll(file.get(), bytes)  ? "write"
                     : ::fsync(file.get()) != 0    ? "fsync"
                     : !file.close()               ? "close"
                     : ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0
                         ? "rename"
                         : nullptr;
  if (call != nullptr) {
    error = systemFailure(call, directory + "/" + temporary).text;
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return false;
  }
  // Makes the rename itself durable. Everyone sees the new file already, and a rename
  // lost in a power cut leaves the old file whole, so a failure here changes nothing
  // of what the caller is told.
  Descriptor listing(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing.get() >= 0) ::fsync(listing.get());
  return true;
}

FileVersion privateFileVersion(const std::string& directory, const std::string& name) {
  struct stat status {};
  if (::fstatat(AT_FDCWD, (directory + "/" + name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {"absent", true};
    return {"", false};
  }
  const auto timeText = [](const struct timespec& t) {
    return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
  };
  FileVersion version;
  version.identity = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
                     std::to_string(status.st_size) + ":" + timeText(status.st_mtim) + ":" +
                     timeText(status.st_ctim);
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A change time in the future (the clock was set back) never settles: such a file is
  // always reread, which costs time but never misses a change.
  version.settled = now.tv_sec - status.st_ctim.tv_sec > 1 ||
                    (now.tv_sec - status.st_ctim.tv_sec == 1 &&
                     now.tv_nsec >= status.st_ctim.tv_nsec);
  return version;
}

}  // namespace platform
