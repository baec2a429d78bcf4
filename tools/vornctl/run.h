// One run of vornctl: reads the command line, checks it completely, and carries the
// command out against the state record that the server on this computer uses. A
// change is refused while a server runs here, and reaches the record in one save or
// not at all.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vornctl {

enum ExitCode : int {
  exitDone = 0,
  exitFailed = 1,    // the operation failed or was refused; the record is unchanged
  exitBadUsage = 2,  // the command line was not understood; nothing was touched
};

// `arguments` are the words after the program name. Results go to `out`, failures and
// usage errors to `err`. Returns the exit status.
int runVornctl(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace vornctl
