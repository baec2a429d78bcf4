// The five commands of vorn-client. Each prints its one-line result (standard output on
// success, standard error otherwise) and returns the program's exit code. Run from the
// program's main thread.
#pragma once

#include "tools/client/command_line.h"

namespace vorn::client {

int runAcquire(const Invocation& invocation);
int runRenew(const Invocation& invocation);
int runRelease(const Invocation& invocation);
int runProbe(const Invocation& invocation);
int runExec(const Invocation& invocation);

}  // namespace vorn::client
