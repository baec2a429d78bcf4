// Console colours and window title, and a password typed at the console. Attributes
// are the Windows console attribute values the system uses: 10 bright green, 12 bright
// red, 14 yellow, 15 bright white (the normal colour). On POSIX they become ANSI
// sequences, written only when standard output is a terminal and NO_COLOR is not set,
// so piped output stays plain text; the normal colour there is the terminal's own.
// All failures are ignored.
// Colours and titles go through std::cout so that they keep their order with the text
// around them.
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

// Whether standard input is a terminal (a console window) that a person types at.
bool inputIsTerminal();

// Writes `prompt` to standard error, then reads one line from the terminal of standard
// input without showing what is typed (a password), and ends the prompt's line. `line`
// holds the line without its line end. Returns false when the input ended before a
// line or cannot be read. The terminal shows what is typed again afterwards, also when
// an interruption ends the program meanwhile (POSIX: SIGINT, SIGTERM, SIGHUP, SIGQUIT).
bool readHiddenLine(const std::string& prompt, std::string& line);

}  // namespace platform
