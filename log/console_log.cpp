// The console log and the process's shared log.
#include <iostream>
#include <mutex>

#include "log/log.h"
#include "platform/console.h"

// Constant initialisation: ready before any dynamic initialiser runs.
ConsoleLog sharedLog(100);

namespace {
// Keeps the colour changes and the text of one message together when request threads
// log at the same time.
std::mutex consoleLogLock;
}  // namespace

void ConsoleLog::writeVisible(const std::string& text, dlib::log_level level) {
  std::lock_guard<std::mutex> guard(consoleLogLock);
  if (level.priority == 300) {
    std::cout << std::endl;
    platform::setConsoleColour(12);
    std::cout << text << std::endl;
    platform::setConsoleColour(15);
  } else {
    platform::setConsoleColour(15);
    std::cout << text << std::endl;
  }
}
