// How vorn-client tells a failed request: one line on standard error. Called from one
// thread at a time.
#pragma once

#include <string>

#include "tools/client/exit_codes.h"
#include "tools/client/vorn_client.h"

namespace vorn::client {

// Writes "vorn-client: <what went wrong> (<detail>)" and returns the exit code for it.
int reportFailure(Outcome outcome, const std::string& detail);

}  // namespace vorn::client
