/*
 * Builds the one-line message for a failed Windows call: FormatMessageA looks up the system's text
 * in a buffer it allocates, and the text is then trimmed and framed with the call's name and the
 * code.
 */
#include "tools/client/windows_error.h"

#include <windows.h>

namespace vorn::client {

std::string windowsFailure(const char* call, unsigned long code) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 && text != nullptr ? std::string(text, length) : "";
  LocalFree(text);
  // Strips trailing line ends, blanks and full stops so that the text reads as one clause before
  // "(error N)". A message that is all such characters falls back to the number alone.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  const std::string number = "error " + std::to_string(code);
  return std::string(call) + ": " + (message.empty() ? number : message + " (" + number + ")");
}

}  // namespace vorn::client
