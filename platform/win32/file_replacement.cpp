/*
 * Replaces a file whole: the new bytes go to a fresh temporary file, are flushed, and the file is
 * then moved over the target; each failing Win32 call becomes error text. lastErrorText reads
 * GetLastError, so it must run right after the failed call.
 */
#include "platform/win32/file_replacement.h"

#include "platform/win32/win32_handles.h"

namespace platform {
namespace win32 {

std::string lastErrorText(const char* call, const std::string& path) {
  return std::string(call) + " " + path + ": error " + std::to_string(GetLastError());
}

bool replaceThroughNewFile(const std::string& temporary, const std::string& path,
                           const std::string& bytes, std::string& error) {
  bool written = false;
  {
    // CREATE_NEW fails when the temporary file already exists, so a caller must delete any
    // leftover first.
    File file(CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      error = lastErrorText("CreateFileA", temporary);
      return false;
    }
    DWORD put = 0;
    written = WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &put,
                        nullptr) &&
              put == bytes.size() && FlushFileBuffers(file.get());
    if (!written) error = lastErrorText("WriteFile", temporary);
  }
  // The handle was closed at the end of the block above, before this move.
  if (written && !MoveFileExA(temporary.c_str(), path.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = lastErrorText("MoveFileExA", path);
    written = false;
  }
  // Also runs after a failed move, so no temporary file stays behind.
  if (!written) DeleteFileA(temporary.c_str());
  return written;
}

}  // namespace win32
}  // namespace platform
