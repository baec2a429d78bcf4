// Stop requests for a console program: Ctrl+C, a termination request (SIGTERM, SIGHUP)
// or the console window closing. Once they are caught, they end neither the process
// nor a read of the operator's input: the program learns of them and stops cleanly.
// Threads: the console session's thread calls these; the requests themselves may
// arrive on any thread.
#pragma once

#include <string>

namespace platform {

// Arranges that the stop requests are caught from now on instead of ending the
// process. Call once, before the functions below; a request that arrives after this
// call is kept until it is looked at.
void catchStopRequests();

// Blocks until a stop request arrives; returns at once when one already did.
void waitForStopRequest();

// What readInputLine found.
enum class InputLine {
  read,           // a line, without its line end
  ended,          // standard input has ended (closed, or a file that ran out)
  stopRequested,  // a stop request arrived, before or while the line was awaited
};

// Reads one line of standard input, or returns when a stop request arrives first (on
// Windows, while the input is the console; a read of a pipe ends only with its line).
// `line` is empty unless a line was read. The last line of an input that ends without
// a line end is a line too. Without catchStopRequests it only reads.
InputLine readInputLine(std::string& line);

}  // namespace platform
