// One run of vornctl: reads the command line, checks it completely, and carries the
// command out: through the administrator's channel of the server that runs on this
// computer's state, or, when none runs, on the stored record itself, which a change
// then reaches in one save or not at all.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vornctl {

enum ExitCode : int {
  exitDone = 0,        // done; for status: the server runs and saves
  exitFailed = 1,      // the operation failed or was refused; nothing changed. For
                       // status: the server runs but its saves fail, or cannot be asked
  exitBadUsage = 2,    // the command line was not understood; nothing was touched
  exitNotRunning = 3,  // status and metrics: no server runs on this state
};

// `arguments` are the words after the program name. Results go to `out`, failures and
// usage errors to `err`. Returns the exit status.
int runVornctl(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace vornctl
