// Replacing a whole file on Windows so that a crash leaves the old bytes or the new,
// never a mix: the new bytes go to a file of their own (CREATE_NEW, so that nothing
// already there is written through), are flushed, and the file is moved over the
// target with MoveFileExA, write-through. The report files and the private files of
// the state share it.
#pragma once

#include <string>

namespace platform {
namespace win32 {

// "<call> <path>: error <GetLastError()>", for a call that has just failed.
std::string lastErrorText(const char* call, const std::string& path);

// Writes `bytes` to the new file `temporary` and moves it over `path`. Returns false,
// with the call that failed in `error`, when it could not: `path` is then as it was and
// the temporary file is gone (unless it could not be made at all).
bool replaceThroughNewFile(const std::string& temporary, const std::string& path,
                           const std::string& bytes, std::string& error);

}  // namespace win32
}  // namespace platform
