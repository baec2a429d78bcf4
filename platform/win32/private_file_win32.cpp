// Private files on Windows: a lock is LockFileEx on a lock file of its own handle (so
// two threads of one process exclude each other as two processes do); a replacement
// is a new file flushed and moved over the old one with MoveFileExA, write-through.
// Files take the access list of their folder.
#include "platform/private_file.h"

#include <utility>

#include "platform/win32/file_replacement.h"
#include "platform/win32/win32_handles.h"

namespace platform {
namespace {

std::string pathOf(const std::string& directory, const std::string& name) {
  return directory + "\\" + name;
}

class LockFileHolder final : public FileLock {
 public:
  explicit LockFileHolder(win32::File file) : file_(std::move(file)) {}
  // Closing the handle releases its lock.
  ~LockFileHolder() override = default;

 private:
  win32::File file_;
};

// 100-nanosecond units since 1601, as the file times are.
ULONGLONG ticksOf(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

std::unique_ptr<FileLock> lockPrivateFile(const std::string& directory, const std::string& name,
                                          std::string& error) {
  CreateDirectoryA(directory.c_str(), nullptr);
  const std::string path = pathOf(directory, name);
  win32::File file(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    error = win32::lastErrorText("CreateFileA", path);
    return nullptr;
  }
  OVERLAPPED whole{};
  if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    error = win32::lastErrorText("LockFileEx", path);
    return nullptr;
  }
  return std::make_unique<LockFileHolder>(std::move(file));
}

ReadOutcome readPrivateFile(const std::string& directory, const std::string& name,
                            std::string& bytes, std::string& error) {
  bytes.clear();
  const std::string path = pathOf(directory, name);
  win32::File file(CreateFileA(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ReadOutcome::absent;
    error = win32::lastErrorText("CreateFileA", path);
    return ReadOutcome::unreadable;
  }
  char buffer[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      error = win32::lastErrorText("ReadFile", path);
      bytes.clear();
      return ReadOutcome::unreadable;
    }
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  return bytes.empty() ? ReadOutcome::absent : ReadOutcome::found;
}

bool replacePrivateFile(const std::string& directory, const std::string& name,
                        const std::string& bytes, std::string& error) {
  CreateDirectoryA(directory.c_str(), nullptr);
  const std::string path = pathOf(directory, name);
  const std::string temporary = path + ".new";
  DeleteFileA(temporary.c_str());
  return win32::replaceThroughNewFile(temporary, path, bytes, error);
}

FileVersion privateFileVersion(const std::string& directory, const std::string& name) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(pathOf(directory, name).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {"absent", true};
    return {"", false};
  }
  // A replacement is a new file: its creation time is its own.
  const ULONGLONG written = ticksOf(data.ftLastWriteTime);
  FileVersion version;
  version.identity = std::to_string(data.nFileSizeHigh) + ":" + std::to_string(data.nFileSizeLow) +
                     ":" + std::to_string(ticksOf(data.ftCreationTime)) + ":" +
                     std::to_string(written);
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  constexpr ULONGLONG oneSecond = 10'000'000;
  version.settled = ticksOf(now) >= written + oneSecond;
  return version;
}

}  // namespace platform
