// How exec runs its command on POSIX, as its usage says.
#include "tools/client/usage_text.h"

namespace vorn::client {

// Placed right after exec's usage line; the 900-second bound is the lease length that renew
// describes.
const char execSummary[] =
    "Holds a token while COMMAND runs: asks for it, renews the lease once,\n"
    "runs the command as a job of its own (in the terminal's foreground),\n"
    "renews the lease meanwhile, passes SIGINT and SIGTERM on to the\n"
    "command, and hands the token back when the command ends, however it\n"
    "ends. (From a server too old to take tokens back, when the return\n"
    "fails, or when vorn-client is killed, the token returns to the pool at\n"
    "most 900 seconds after the last renewal.)\n";

// Takes the place of the shared exitCodes in exec's help; only this POSIX text has the 128 +
// signal form.
const char execExitCodes[] =
    "Exit codes: the command's own, or 128 + the signal that ended it; before\n"
    "the command runs, those of acquire, and 126 (cannot run) or 127 (not found).\n";

}  // namespace vorn::client
