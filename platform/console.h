// Console colours and window title. Attributes are the Windows console attribute
// values the system uses: 10 bright green, 12 bright red, 14 yellow, 15 bright white
// (the normal colour). On POSIX they become ANSI sequences, written only when standard
// output is a terminal and NO_COLOR is not set, so piped output stays plain text; the
// normal colour there is the terminal's own. All failures are ignored.
// Writes go through std::cout so that they keep their order with the text around them.
#pragma once

#include <string>

namespace platform {

void setConsoleColour(int attribute);
void setConsoleTitle(const std::string& title);

// Lets the operator read the console before it closes (Windows: the pause command;
// POSIX: waits for Enter, only when standard input and output are a terminal).
void pauseConsole(const char* pauseCommand);

// Whether standard error shows on the same terminal (console window) as standard
// output, so that a message written to both would be read twice there.
bool errorsShareTheConsole();

}  // namespace platform
