// The new file is made beside the target under a name of its own (CREATE_NEW, so that
// nothing already there is written through), then moved over the target; a target that
// is a folder or a reparse point (a link or a junction) is refused. The new file takes
// the access list its folder passes on.
#include "platform/report_file.h"

#include "platform/win32/file_replacement.h"
#include "platform/win32/win32_handles.h"

namespace platform {

bool replaceReportFile(const std::string& path, const std::string& bytes, std::string& error) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  const DWORD notAFile =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & notAFile) != 0) {
    error = path + " is not a regular file (a link, a device or a folder), so it is left alone";
    return false;
  }
  const std::string temporary = path + ".new-" + std::to_string(GetCurrentProcessId());
  return win32::replaceThroughNewFile(temporary, path, bytes, error);
}

}  // namespace platform
