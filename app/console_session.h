// The interactive run mode: checks that this server may run here, asks the operator
// for the TCP port and the listening address until both are usable (saving each answer
// at once), starts the web server, shows the start screen and serves a one-command
// menu whose uninstall command stops the server and deletes the stored state.
// Runs on the main thread; the web server's own threads serve requests meanwhile.
#pragma once

#include <string>

class Data;

namespace vorn {
class TokenTable;
}

// Runs the session on `data` and its token table until the operator uninstalls, a
// check fails, or the input ends (see the implementation for what each leads to).
void runConsole(Data& data, vorn::TokenTable& table);

// Reads one line of standard input without its line end. Returns false when the input
// has ended (closed, or a file that ran out), with `line` empty.
bool readLine(std::string& line);
