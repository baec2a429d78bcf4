// Records as files in the state directory. A write goes to a temporary file in the
// same directory, is flushed to disk and then renamed over the record, so a crash at
// any moment leaves either the old record or the new one; the flush that follows makes
// the rename itself durable by flushing the directory. An append writes at the end of
// the file; its flush is an fdatasync of the file. The file a record is appended to
// stays open between appends (a journal takes one append per group of changes, and
// each system call counts at that rate), until a write replaces it or it is removed.
// A kept copy is a new file, created exclusively and flushed with its directory. Every
// file is opened through a descriptor of the directory and never through a link, and
// every file made here belongs to the state directory's owner, also when root makes it
// (see state_files.h).
#include "platform/record_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/state_files.h"
#include "platform/posix/write_all.h"

namespace platform {
namespace {

std::string stateDirectory() {
  const char* fromSystemd = std::getenv("STATE_DIRECTORY");
  // systemd may pass several directories separated by ':'; ours is the first.
  if (fromSystemd != nullptr && *fromSystemd != '\0') {
    std::string dirs = fromSystemd;
    return dirs.substr(0, dirs.find(':'));
  }
  return "/var/lib/vorn";
}

const char* suffix(RecordKind kind) {
  switch (kind) {
    case RecordKind::state: return ".record";
    case RecordKind::settings: return ".settings";
    case RecordKind::journal: return ".journal";
    case RecordKind::storePassword: return ".store-password";
    case RecordKind::policy: return ".policy";
    case RecordKind::adminWebIdentity: return ".admin-web.pem";
  }
  return ".record";
}

std::string recordFile(const std::string& name, RecordKind kind) { return name + suffix(kind); }

std::string recordPath(const std::string& name, RecordKind kind) {
  return stateDirectory() + "/" + recordFile(name, kind);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { if (fd_ >= 0) ::close(fd_); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  bool close() { int fd = fd_; fd_ = -1; return ::close(fd) == 0; }
 private:
  int fd_;
};


class FileRecordStore final : public RecordStore {
 public:
  ~FileRecordStore() override {
    for (const auto& [path, fd] : appending_) ::close(fd);
  }

  ReadOutcome read(const std::string& name, RecordKind kind, std::string& bytes) override;
  bool write(const std::string& name, RecordKind kind, const std::string& bytes) override;
  bool append(const std::string& name, RecordKind kind, const std::string& bytes) override;
  bool flush(const std::string& name, RecordKind kind) override;
  bool remove(const std::string& name) override;
  std::string location(const std::string& name, RecordKind kind) const override {
    return recordPath(name, kind);
  }
  bool keepCopy(const std::string& name, RecordKind kind, const std::string& suffix,
                std::string& copy) override;
  std::string lastError() const override {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastError_;
  }
  bool lastErrorIsAccessDenied() const override {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastErrno_ == EACCES || lastErrno_ == EPERM;
  }

 private:
  // Notes the failure of `call` on `path` with the current errno; returns false.
  bool failed(const char* call, const std::string& path);
  // Notes `failure`; returns false.
  bool failed(const StateFileFailure& failure);
  // Reads the whole file `fd` into `bytes`. Returns false on a failed read.
  static bool readAll(int fd, std::string& bytes);
  // Flushes the state directory, so that a name made or changed in it lasts.
  bool flushDirectory();

  mutable std::mutex mutex_;
  std::string lastError_;
  int lastErrno_ = 0;
  // The descriptor that appends to `path`, opened when needed; -1, with the failure
  // noted, when it cannot be.
  int appendDescriptor(const std::string& name, RecordKind kind);
  // Closes the descriptor kept for `path`, whose file is replaced or removed.
  void forget(const std::string& path);

  // Records renamed into place whose directory entry is not yet flushed.
  std::set<std::string> renamed_;
  // Open descriptors of the files appended to, by path.
  std::map<std::string, int> appending_;
};

bool FileRecordStore::failed(const char* call, const std::string& path) {
  const int error = errno;
  std::lock_guard<std::mutex> guard(mutex_);
  lastError_ = std::string(call) + " " + path + ": " + std::strerror(error) + " (errno " +
               std::to_string(error) + ")";
  lastErrno_ = error;
  return false;
}

bool FileRecordStore::failed(const StateFileFailure& failure) {
  std::lock_guard<std::mutex> guard(mutex_);
  lastError_ = failure.text;
  lastErrno_ = failure.number;
  return false;
}

bool FileRecordStore::readAll(int fd, std::string& bytes) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

bool FileRecordStore::flushDirectory() {
  const std::string dir = stateDirectory();
  FileDescriptor directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return failed("open", dir);
  if (::fsync(directory.get()) != 0) return failed("fsync", dir);
  return true;
}

ReadOutcome FileRecordStore::read(const std::string& name, RecordKind kind, std::string& bytes) {
  bytes.clear();
  const std::string dir = stateDirectory();
  StateFileFailure failure;
  FileDescriptor directory(openStateDirectory(dir, false, failure));
  if (directory.get() < 0) {
    // ENOTDIR: the state directory's path runs through a file, so no record is there.
    if (failure.number == ENOENT || failure.number == ENOTDIR) return ReadOutcome::absent;
    failed(failure);
    return ReadOutcome::unreadable;
  }
  FileDescriptor fd(openStateFile(directory.get(), dir, recordFile(name, kind), O_RDONLY, failure));
  if (fd.get() < 0) {
    if (failure.number == ENOENT) return ReadOutcome::absent;
    failed(failure);
    return ReadOutcome::unreadable;
  }
  if (!readAll(fd.get(), bytes)) {
    failed("read", recordPath(name, kind));
    bytes.clear();
    return ReadOutcome::unreadable;
  }
  return bytes.empty() ? ReadOutcome::absent : ReadOutcome::found;
}

bool FileRecordStore::write(const std::string& name, RecordKind kind, const std::string& bytes) {
  const std::string dir = stateDirectory();
  StateFileFailure failure;
  FileDescriptor directory(openStateDirectory(dir, true, failure));
  if (directory.get() < 0) return failed(failure);
  const std::string file = recordFile(name, kind);
  const std::string temporary = file + ".tmp";
  const std::string temporaryPath = dir + "/" + temporary;
  FileDescriptor fd(createStateFile(directory.get(), dir, temporary, failure));
  if (fd.get() < 0) return failed(failure);
  const char* call = !writeAll(fd.get(), bytes) ? "write"
                     : ::fsync(fd.get()) != 0   ? "fsync"
                     : !fd.close()              ? "close"
                                                : nullptr;
  if (call != nullptr) {
    failed(call, temporaryPath);
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    return false;
  }
  if (::renameat(directory.get(), temporary.c_str(), directory.get(), file.c_str()) != 0) {
    failed("rename", temporaryPath);
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    return false;
  }
  const std::string path = dir + "/" + file;
  forget(path);
  std::lock_guard<std::mutex> guard(mutex_);
  renamed_.insert(path);
  return true;
}

int FileRecordStore::appendDescriptor(const std::string& name, RecordKind kind) {
  const std::string path = recordPath(name, kind);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = appending_.find(path);
    if (found != appending_.end()) return found->second;
  }
  const std::string dir = stateDirectory();
  StateFileFailure failure;
  FileDescriptor directory(openStateDirectory(dir, true, failure));
  const int fd = directory.get() < 0
                     ? -1
                     : openStateFile(directory.get(), dir, recordFile(name, kind),
                                     O_WRONLY | O_APPEND | O_CREAT, failure);
  if (fd < 0) {
    failed(failure);
    return -1;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  appending_.emplace(path, fd);
  return fd;
}

void FileRecordStore::forget(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = appending_.find(path);
  if (found == appending_.end()) return;
  ::close(found->second);
  appending_.erase(found);
}

bool FileRecordStore::append(const std::string& name, RecordKind kind, const std::string& bytes) {
  const std::string path = recordPath(name, kind);
  const int fd = appendDescriptor(name, kind);
  if (fd < 0) return false;
  if (!writeAll(fd, bytes)) {
    failed("write", path);
    forget(path);
    return false;
  }
  return true;
}

bool FileRecordStore::flush(const std::string& name, RecordKind kind) {
  const std::string path = recordPath(name, kind);
  if (kind == RecordKind::journal) {
    // A write renames the file into place, with its bytes already flushed; what an
    // append left may still be in the cache.
    const int fd = appendDescriptor(name, kind);
    if (fd < 0) return false;
    if (::fdatasync(fd) != 0) {
      failed("fdatasync", path);
      // After a failed flush the kernel may have dropped the pages it could not write
      // and forgotten the error: only a new file can be trusted again.
      forget(path);
      return false;
    }
  }
  bool renamed = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    renamed = renamed_.count(path) != 0;
  }
  if (kind != RecordKind::journal || renamed) {
    if (!flushDirectory()) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    renamed_.erase(path);
  }
  return true;
}

bool FileRecordStore::keepCopy(const std::string& name, RecordKind kind, const std::string& suffix,
                               std::string& copy) {
  copy.clear();
  const std::string dir = stateDirectory();
  const std::string file = recordFile(name, kind);
  StateFileFailure failure;
  FileDescriptor directory(openStateDirectory(dir, false, failure));
  if (directory.get() < 0) return failed(failure);
  std::string bytes;
  {
    FileDescriptor record(openStateFile(directory.get(), dir, file, O_RDONLY, failure));
    if (record.get() < 0) return failed(failure);
    if (!readAll(record.get(), bytes)) return failed("read", dir + "/" + file);
  }
  // Never over another file: O_EXCL fails on any name that is taken, a link included.
  std::string target = file + "." + suffix;
  int fd = openStateFile(directory.get(), dir, target, O_WRONLY | O_CREAT | O_EXCL, failure);
  for (int n = 2; fd < 0 && failure.number == EEXIST && n <= 100; ++n) {
    target = file + "." + suffix + "-" + std::to_string(n);
    fd = openStateFile(directory.get(), dir, target, O_WRONLY | O_CREAT | O_EXCL, failure);
  }
  FileDescriptor out(fd);
  if (out.get() < 0) return failed(failure);
  const std::string targetPath = dir + "/" + target;
  const char* call = !writeAll(out.get(), bytes) ? "write"
                     : ::fsync(out.get()) != 0   ? "fsync"
                     : !out.close()              ? "close"
                                                 : nullptr;
  if (call != nullptr) {
    failed(call, targetPath);
    ::unlinkat(directory.get(), target.c_str(), 0);
    return false;
  }
  if (!flushDirectory()) return false;
  copy = targetPath;
  return true;
}

bool FileRecordStore::remove(const std::string& name) {
  forget(recordPath(name, RecordKind::journal));
  const std::string dir = stateDirectory();
  StateFileFailure failure;
  FileDescriptor directory(openStateDirectory(dir, false, failure));
  if (directory.get() < 0) return false;
  // unlinkat removes a name, never what a link at it points to.
  ::unlinkat(directory.get(), recordFile(name, RecordKind::settings).c_str(), 0);
  ::unlinkat(directory.get(), recordFile(name, RecordKind::journal).c_str(), 0);
  ::unlinkat(directory.get(), recordFile(name, RecordKind::storePassword).c_str(), 0);
  ::unlinkat(directory.get(), recordFile(name, RecordKind::policy).c_str(), 0);
  ::unlinkat(directory.get(), recordFile(name, RecordKind::adminWebIdentity).c_str(), 0);
  return ::unlinkat(directory.get(), recordFile(name, RecordKind::state).c_str(), 0) == 0;
}

}  // namespace

std::unique_ptr<RecordStore> openSystemRecordStore() { return std::make_unique<FileRecordStore>(); }

}  // namespace platform
