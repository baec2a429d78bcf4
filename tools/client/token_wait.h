// Waiting for a free token: asks again while every token is lent, for as long as the
// user allowed, and shows that it waits. Used by one thread at a time (it writes to the
// given stream).
#pragma once

#include <chrono>
#include <ostream>

#include "tools/client/vorn_client.h"

namespace vorn::client {

// How often a waiting client asks again. There is no queue on the server: the first to
// ask after a lease ends gets the token.
inline constexpr std::chrono::seconds retryEvery{2};

// Asks for a token; while the answer is "no token free", asks again every retryEvery
// until `waitSeconds` have passed since the first try. On a terminal, one status line
// counts the seconds ("\rwaiting for a free token, 12 s") and is wiped at the end;
// elsewhere a plain line says so at the start and once a minute.
AcquireResult acquireWaiting(const Server& server, const GrantRequest& request, int waitSeconds,
                             std::ostream& status, bool statusIsTerminal);

}  // namespace vorn::client
