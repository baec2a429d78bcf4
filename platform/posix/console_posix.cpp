// Console attributes as ANSI sequences. They are written only to a terminal, and not
// when NO_COLOR is set, so that output piped into a file or another program is plain.
// The normal colour (15) resets to the terminal's own colour, which stays readable on
// light and dark backgrounds alike.
// A hidden line is read with the terminal's echo turned off; a signal that would end
// the program meanwhile first turns it back on, so that the shell is not left blind.
#include "platform/console.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <termios.h>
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

// The terminal's settings before the echo was turned off, for the signal handler.
struct termios shownSettings {};

constexpr int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void showAgainAndEnd(int signal) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &shownSettings);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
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

bool inputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool readHiddenLine(const std::string& prompt, std::string& line) {
  line.clear();
  const bool hide = ::tcgetattr(STDIN_FILENO, &shownSettings) == 0;
  struct sigaction before[std::size(endingSignals)] {};
  if (hide) {
    struct sigaction restoring {};
    restoring.sa_handler = showAgainAndEnd;
    sigemptyset(&restoring.sa_mask);
    for (std::size_t i = 0; i < std::size(endingSignals); ++i) {
      ::sigaction(endingSignals[i], nullptr, &before[i]);
      // A signal the program ignores (SIGHUP under nohup) stays ignored.
      if (before[i].sa_handler == SIG_DFL) ::sigaction(endingSignals[i], &restoring, nullptr);
    }
    // Hidden before the prompt shows, and without discarding what was typed, so that
    // a line typed or pasted as soon as the prompt appears is neither shown nor lost.
    struct termios hidden = shownSettings;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &hidden);
  }
  std::cerr << prompt << std::flush;
  const bool read = static_cast<bool>(std::getline(std::cin, line));
  if (hide) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &shownSettings);
    for (std::size_t i = 0; i < std::size(endingSignals); ++i) {
      ::sigaction(endingSignals[i], &before[i], nullptr);
    }
  }
  // The line end typed was not shown either.
  std::cerr << '\n' << std::flush;
  return read;
}

}  // namespace platform
