// Whether vorn-client talks to a person at a terminal, which decides how it shows
// progress. Thread-safe.
#pragma once

namespace vorn::client {

// Whether standard error is a terminal.
bool standardErrorIsTerminal();

}  // namespace vorn::client
