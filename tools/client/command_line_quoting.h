// The one command line that Windows hands a new process, made from its arguments.
// Windows passes a program a single string, which the program's C runtime (or
// CommandLineToArgvW) splits into arguments again; this quotes each argument so that
// the split gives back exactly the arguments given, blanks, quotes and backslashes
// included. Pure, so that it is tested on every platform; thread-safe.
#pragma once

#include <string>
#include <vector>

namespace vorn::client {

// The command line of `arguments` (the program first), its arguments separated by one
// blank each. An argument that is empty or holds a blank, a tab, a line end or a quote
// is enclosed in quotes, a quote in it written as \" and the backslashes right before
// a quote (or before the closing quote) doubled; any other argument is left as it is.
// The program's name is quoted in the same way; Windows reads it up to the next blank
// or, when quoted, up to the next quote, which agrees for every name a file can have.
std::wstring quotedCommandLine(const std::vector<std::wstring>& arguments);

}  // namespace vorn::client
