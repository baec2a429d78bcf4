// The terminal check on Windows.
#include "tools/client/terminal.h"

#include <windows.h>

namespace vorn::client {

// A console answers GetConsoleMode; a file, a pipe or the NUL device does not (the C
// runtime's _isatty counts NUL as a terminal).
bool standardErrorIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace vorn::client
