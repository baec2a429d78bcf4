// The --help texts of vorn-client. Pure; thread-safe.
#pragma once

#include <string>

#include "tools/client/command_line.h"

namespace vorn::client {

// The usage of `command`, or of the whole program for Command::none.
std::string usageOf(Command command);

// What the usage of exec says of how the command runs and what exec exits with, which
// differ by platform (usage_exec_posix.cpp, usage_exec_win32.cpp). Each ends in a line
// end.
extern const char execSummary[];
extern const char execExitCodes[];

}  // namespace vorn::client
