// The system's own text for a Windows error code, for messages that name the call that
// failed. Windows only (windows_error_win32.cpp); thread-safe.
#pragma once

#include <string>

namespace vorn::client {

// "`call`: <the system's message> (error <code>)"; the code alone when the system has
// no message for it.
std::string windowsFailure(const char* call, unsigned long code);

}  // namespace vorn::client
