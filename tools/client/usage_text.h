// The --help texts of vorn-client. Pure; thread-safe.
#pragma once

#include <string>

#include "tools/client/command_line.h"

namespace vorn::client {

// The usage of `command`, or of the whole program for Command::none.
std::string usageOf(Command command);

}  // namespace vorn::client
