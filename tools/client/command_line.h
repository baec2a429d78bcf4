// The command line of vorn-client: which command, and its settings with every default
// applied. Pure; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tools/client/vorn_client.h"

namespace vorn::client {

enum class Command { none, acquire, renew, release, probe, exec };

struct Invocation {
  Command command = Command::none;
  bool help = false;  // print the usage of `command` (of the program for none) and stop
  bool version = false;  // print the program's version and stop
  Server server;                        // one address or several, separated by commas
  GrantRequest request;                 // acquire, exec
  std::string grantText;                // renew, release: the encoded grant that acquire printed
  int waitSeconds = 0;                  // acquire, exec: how long to wait for a free token
  std::chrono::seconds renewEvery{300};  // exec
  std::vector<std::string> commandLine;  // exec: the command and its arguments
};

// Where the defaults come from.
struct Surroundings {
  std::string serverVariable;  // VORN_SERVER, "" when unset; may list several servers
  std::string userName;        // USER or USERNAME
  std::string hostName;
};

// Reads `args` (without the program name). Returns false with a message for people in
// `error` when the command line is not a valid one, a server address in --server (or,
// without it, in VORN_SERVER) that is not a plain HTTP one included.
bool parseCommandLine(const std::vector<std::string>& args, const Surroundings& surroundings,
                      Invocation& invocation, std::string& error);

// The day count of a date "YYYY-MM-DD" (days since 1970-01-01, negative before it).
// Returns false when the text is not such a date.
bool dayNumberOfDate(const std::string& text, std::int32_t& dayNumber);

}  // namespace vorn::client
