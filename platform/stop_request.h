// Waiting for the operator to stop a console program that no longer reads its input:
// Ctrl+C, a termination request (SIGTERM, SIGHUP) or the console window closing.
#pragma once

namespace platform {

// Arranges that the stop requests are caught from now on instead of ending the
// process. Call once, before waitForStopRequest.
void catchStopRequests();

// Blocks until a stop request arrives.
void waitForStopRequest();

}  // namespace platform
