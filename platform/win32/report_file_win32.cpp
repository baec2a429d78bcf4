// The new file is made beside the target under a name of its own (CREATE_NEW, so that
// nothing already there is written through), then moved over the target; a target that
// is a folder or a reparse point (a link or a junction) is refused. The new file takes
// the access list its folder passes on.
#include "platform/report_file.h"

#include "platform/win32/win32_handles.h"

namespace platform {
namespace {

std::string systemError(const char* call, const std::string& path) {
  return std::string(call) + " " + path + ": error " + std::to_string(GetLastError());
}

}  // namespace

bool replaceReportFile(const std::string& path, const std::string& bytes, std::string& error) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  const DWORD notAFile =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & notAFile) != 0) {
    error = path + " is not a regular file (a link, a device or a folder), so it is left alone";
    return false;
  }
  const std::string temporary = path + ".new-" + std::to_string(GetCurrentProcessId());
  bool written = false;
  {
    win32::File file(CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      error = systemError("CreateFileA", temporary);
      return false;
    }
    DWORD put = 0;
    written = WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &put,
                        nullptr) &&
              put == bytes.size() && FlushFileBuffers(file.get());
    if (!written) error = systemError("WriteFile", temporary);
  }
  if (written && !MoveFileExA(temporary.c_str(), path.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = systemError("MoveFileExA", path);
    written = false;
  }
  if (!written) DeleteFileA(temporary.c_str());
  return written;
}

}  // namespace platform
