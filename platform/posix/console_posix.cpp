// Console attributes as ANSI sequences. They are written only to a terminal, and not
// when NO_COLOR is set, so that output piped into a file or another program is plain.
// The normal colour (15) resets to the terminal's own colour, which stays readable on
// light and dark backgrounds alike.
#include "platform/console.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

bool colourWanted() {
  const char* noColour = std::getenv("NO_COLOR");
  return ::isatty(STDOUT_FILENO) == 1 && (noColour == nullptr || *noColour == '\0');
}

const char* ansiFor(int attribute) {
  switch (attribute) {
    case 10: return "\033[92m";  // bright green
    case 12: return "\033[91m";  // bright red
    case 14: return "\033[93m";  // yellow
    default: return "\033[0m";   // normal
  }
}

}  // namespace

void setConsoleColour(int attribute) {
  if (colourWanted()) std::cout << ansiFor(attribute) << std::flush;
}

void setConsoleTitle(const std::string& title) {
  if (!colourWanted()) return;
  std::string clean;
  for (char c : title) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean += c;
  }
  std::cout << "\033]0;" << clean << "\007" << std::flush;
}

void pauseConsole(const char*) {
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1) return;
  std::cout << "Press Enter to close." << std::flush;
  std::string ignored;
  std::getline(std::cin, ignored);
}

bool errorsShareTheConsole() {
  struct stat output {};
  struct stat errors {};
  return ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1 &&
         ::fstat(STDOUT_FILENO, &output) == 0 && ::fstat(STDERR_FILENO, &errors) == 0 &&
         output.st_rdev == errors.st_rdev;
}

}  // namespace platform
