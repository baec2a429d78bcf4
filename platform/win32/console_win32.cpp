// Windows console: colours are console text attributes and the title is the console
// window's. Everything is best effort; a service has no console and ignores it all.
#include "platform/console.h"

#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/win32/win32_handles.h"

namespace platform {

void setConsoleColour(int attribute) {
  // The attribute applies to text written after it, so what std::cout still buffers
  // must reach the console first, in the colour it was written in.
  std::cout.flush();
  SetConsoleTextAttribute(GetStdHandle(STD_OUTPUT_HANDLE), static_cast<WORD>(attribute));
}

void setConsoleTitle(const std::string& title) { SetConsoleTitleA(title.c_str()); }

void pauseConsole(const char* pauseCommand) {
  // The command writes its prompt straight to the console, after our pending text.
  std::cout.flush();
  if (pauseCommand != nullptr) static_cast<void>(std::system(pauseCommand));
}

bool errorsShareTheConsole() {
  // A console handle is one GetConsoleMode accepts; a process has one console window.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != FALSE &&
         GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != FALSE;
}

bool inputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != FALSE;
}

bool readHiddenLine(const std::string& prompt, std::string& line) {
  line.clear();
  std::cerr << prompt << std::flush;
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD shown = 0;
  const bool hide = GetConsoleMode(input, &shown) != FALSE;
  if (hide) SetConsoleMode(input, shown & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  const bool read = static_cast<bool>(std::getline(std::cin, line));
  if (hide) SetConsoleMode(input, shown);
  std::cerr << '\n' << std::flush;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return read;
}

}  // namespace platform
