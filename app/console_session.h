// The interactive run mode: checks that this server may run here, asks the operator
// for the TCP port and the listening address until both are usable (saving each answer
// at once), starts the web server, shows the start screen and serves a one-command
// menu whose uninstall command stops the server and deletes the stored state. Ctrl+C
// and a termination request (SIGTERM, SIGHUP; the window closing) stop it cleanly at
// any point, keeping the stored state. Every way it fails to start or serve is told on
// the console and on standard error, and ends the process with a status that says so.
// Runs on the main thread; the web server's own threads serve requests meanwhile.
#pragma once

class Data;

namespace vorn {
class TokenTable;
}

// Runs the session on `data` and its token table until the operator uninstalls, a stop
// request comes, a check fails, or the input ends before the settings are complete.
// Returns the process's exit status (app/exit_status.h).
int runConsole(Data& data, vorn::TokenTable& table);
