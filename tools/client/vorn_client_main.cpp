// vorn-client: holds licence tokens of a VORN token server for scripts and programs
// that do not link the client library. See usage_text.cpp for the commands.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/network.h"
#include "tools/client/client_commands.h"
#include "tools/client/command_line.h"
#include "tools/client/exit_codes.h"
#include "tools/client/usage_text.h"

namespace {

// Returns an empty text both when the variable is unset and when it is set but empty, so callers
// cannot tell those two cases apart.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorn::client;
  // Skips argv[0], the program's own name, so parseCommandLine sees only the words after it: with
  // argc 3, args holds argv[1] and argv[2].
  const std::vector<std::string> args(argv + 1, argv + argc);
  Surroundings surroundings;
  surroundings.serverVariable = variable("VORN_SERVER");
  surroundings.userName = variable("USER");
  // USER is tried first, and USERNAME only when USER is unset or empty; if both are empty,
  // userName stays empty.
  if (surroundings.userName.empty()) surroundings.userName = variable("USERNAME");
  surroundings.hostName = platform::hostName();

  Invocation invocation;
  std::string error;
  if (!parseCommandLine(args, surroundings, invocation, error)) {
    std::cerr << "vorn-client: " << error << " (see vorn-client --help)" << std::endl;
    return exitUsage;
  }
  // When both are given, --version wins over --help, and both are answered before any command
  // runs.
  if (invocation.version) {
    std::cout << "vorn-client " VORN_VERSION << std::endl;
    return exitSuccess;
  }
  if (invocation.help) {
    std::cout << usageOf(invocation.command);
    return exitSuccess;
  }
  // Each runner returns its own exit status. Command::none leaves the switch and gets the general
  // usage text with the usage status.
  switch (invocation.command) {
    case Command::acquire: return runAcquire(invocation);
    case Command::renew: return runRenew(invocation);
    case Command::release: return runRelease(invocation);
    case Command::probe: return runProbe(invocation);
    case Command::exec: return runExec(invocation);
    case Command::none: break;
  }
  std::cerr << usageOf(Command::none);
  return exitUsage;
}
