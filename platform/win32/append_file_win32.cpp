// Append-only files on Windows: FILE_APPEND_DATA writes, FlushFileBuffers to flush.
// Paths are those the record store forms (ANSI, as its own files are opened).
#include "platform/append_file.h"

#include <algorithm>

#include "platform/win32/win32_handles.h"

namespace platform {
namespace {

// Gives the system's text for `code` with " (error <code>)" appended, or "error" when
// FormatMessageA finds no text. Trailing line ends and periods are cut so the text can sit inside
// a longer message, e.g. "Access is denied (error 5)".
std::string systemText(DWORD code) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result = length > 0 ? std::string(text, length) : "error";
  if (text != nullptr) LocalFree(text);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == '.')) {
    result.pop_back();
  }
  return result + " (error " + std::to_string(code) + ")";
}

// `size_` starts at the file's length when it was opened and grows by every byte this object
// writes; writes by others are not counted.
class Win32AppendFile : public AppendFile {
 public:
  Win32AppendFile(win32::File file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

  bool append(const std::string& bytes) override {
    std::size_t written = 0;
    while (written < bytes.size()) {
      // WriteFile takes a DWORD count, so the bytes go in chunks of at most 2^30; a 3 GiB append
      // takes three calls.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
      DWORD put = 0;
      // On failure, bytes already written stay in the file and are already counted in `size_`.
      if (!WriteFile(file_.get(), bytes.data() + written, chunk, &put, nullptr)) return false;
      written += put;
      size_ += put;
    }
    return true;
  }

  bool flush() override { return FlushFileBuffers(file_.get()) != FALSE; }
  std::uint64_t size() const override { return size_; }

 private:
  win32::File file_;
  std::uint64_t size_;
};

}  // namespace

// OPEN_ALWAYS makes the file when it is absent, so a new file opens with size 0.
std::unique_ptr<AppendFile> openAppendFile(const std::string& path, std::string& error) {
  // FILE_SHARE_READ | FILE_SHARE_DELETE: a report may read the file, and a rotation
  // renames it, while it is open.
  win32::File file(CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  if (!file || !GetFileSizeEx(file.get(), &size)) {
    error = std::string(file ? "GetFileSizeEx " : "CreateFileA ") + path + ": " +
            systemText(GetLastError());
    return nullptr;
  }
  return std::make_unique<Win32AppendFile>(std::move(file), static_cast<std::uint64_t>(size.QuadPart));
}

// Replaces an existing `to`, and returns only once the move has reached the disk.
bool renameFile(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
         FALSE;
}

bool removeFile(const std::string& path) { return DeleteFileA(path.c_str()) != FALSE; }

// True for any entry at `path`, a folder too; false also when its attributes cannot be read.
bool fileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// "logs\\a.log" gives "logs", "a.log" gives ".", and "\\a.log" gives "".
std::string folderOf(const std::string& path) {
  const std::string::size_type separator = path.find_last_of("\\/");
  return separator == std::string::npos ? std::string(".") : path.substr(0, separator);
}

}  // namespace platform
