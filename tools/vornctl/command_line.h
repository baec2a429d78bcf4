// What the operator asked vornctl to do, read from the command line. Reading checks
// every argument completely, so that a command that comes out of here can be carried
// out without a further check, and a bad one is refused before anything is touched.
// Pure: no output, no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vornctl {

// The largest pool size the operator may set.
inline constexpr std::int32_t maxPoolSize = 1000000;

enum class Action { help, show, protocol, setPool, setDate, setAppVersion, release };

struct Command {
  Action action = Action::help;
  std::int32_t poolSize = 0;   // setPool
  std::int64_t dateValue = 0;  // setDate: seconds since 1970 UTC
  std::string text;            // setAppVersion: the version; release: the identifier
};

struct ParsedCommandLine {
  bool valid = false;
  Command command;    // when valid
  std::string error;  // when not valid: one line for the operator, without a newline
};

// `arguments` are the words after the program name.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments);

// Whether the command rewrites the record (and so must not run beside a server).
bool changesRecord(Action action);

}  // namespace vornctl
