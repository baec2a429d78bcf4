// How exec runs its command on Windows, as its usage says.
#include "tools/client/usage_text.h"

namespace vorn::client {

// On Windows the summary names no signals and says instead that the command runs in a job object,
// so it ends when vorn-client does.
const char execSummary[] =
    "Holds a token while COMMAND runs: asks for it, renews the lease once,\n"
    "runs the command in a job object on this console (Ctrl+C and Ctrl+Break\n"
    "reach the command, and vorn-client waits for it), renews the lease\n"
    "meanwhile, and hands the token back when the command ends, however it\n"
    "ends. What the command started ends with it, and the command ends when\n"
    "vorn-client is killed. (From a server too old to take tokens back, when\n"
    "the return fails, or when vorn-client is killed, the token returns to the\n"
    "pool at most 900 seconds after the last renewal.)\n";

// Matches the POSIX text except for the 128 + signal code; like it, it ends in a line end, as the
// header requires.
const char execExitCodes[] =
    "Exit codes: the command's own; before the command runs, those of acquire,\n"
    "and 126 (cannot run) or 127 (not found).\n";

}  // namespace vorn::client
