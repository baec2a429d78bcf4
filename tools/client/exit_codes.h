// The exit codes of vorn-client, which scripts act on. They follow the BSD sysexits
// numbers where one fits. `exec` exits with its command's own code instead once the
// command has run, so there the codes below tell only about the token.
#pragma once

#include "tools/client/vorn_client.h"

namespace vorn::client {

inline constexpr int exitSuccess = 0;
inline constexpr int exitUsage = 64;          // bad command line, or a request that cannot be sent
inline constexpr int exitUnavailable = 69;    // server unreachable, or it closed without a reply
inline constexpr int exitNoTokenFree = 75;    // every token is lent (try again later)
inline constexpr int exitNotUnderstood = 76;  // an answer the protocol does not allow
inline constexpr int exitRefused = 77;        // the server requires another application version
inline constexpr int exitCannotExecute = 126; // exec: the command exists but could not be run
inline constexpr int exitNotFound = 127;      // exec: no such command

inline int exitCodeOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::ok: return exitSuccess;
    case Outcome::noTokenFree: return exitNoTokenFree;
    case Outcome::refused: return exitRefused;
    case Outcome::noReply:
    case Outcome::unreachable: return exitUnavailable;
    case Outcome::notUnderstood: return exitNotUnderstood;
    case Outcome::badRequest: return exitUsage;
  }
  return exitNotUnderstood;
}

}  // namespace vorn::client
