// The terminal check on POSIX.
#include "tools/client/terminal.h"

#include <unistd.h>

namespace vorn::client {

bool standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace vorn::client
