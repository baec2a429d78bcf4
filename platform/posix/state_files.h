// Opening the files of the state directory so that whoever may write there cannot turn
// root's hand against the rest of the computer. The directory belongs to the service's
// user, and root runs vornctl and console sessions on it: a link that user planted at
// one of our names (a symbolic link, or a hard link to a file of root's) would make
// root read that file into the state, write or append to it, lock it, or hand it over
// with fchown. So every file is opened relative to a descriptor of the directory,
// never through a link, never blocking on a fifo, and is refused unless it is a
// regular file with one link. A new file is made 0600, a temporary one exclusively
// after its stale namesake is removed (the name, never what it points at); an existing
// one is tightened to 0600 and the directory to 0700 when this process may, since the
// records name clients' users and computers and the lock file, if others could open
// it, would let any user keep the server from starting.
//
// The directory itself is opened through its path as given, links included: its name
// lies in a folder only root may change (/var/lib), and systemd may make it a link.
//
// Files that root makes here go to the directory's owner and group: a record, journal
// or lock file left owned by root could not be replaced, appended to or locked for
// writing by the service afterwards. A process that is not root makes its files as
// itself and could not give them away anyway, so it makes no call at all.
//
// Threads: no state; callable from any thread.
#pragma once

#include <string>

namespace platform {

// A failure, ready to report: "<call> <path>: <why>", and the system's error number
// (0 for a file refused for what it is).
struct StateFileFailure {
  std::string text;
  int number = 0;
};

// Opens the directory `path` for use with the calls below, making it (mode 0700) when
// `create` and there is none, and tightening it to 0700 when this process owns it or is
// root. Returns the descriptor (the caller closes it), or -1 with `failure` set.
int openStateDirectory(const std::string& path, bool create, StateFileFailure& failure);

// Opens the file `name` of the directory `directory` (whose path is `directoryPath`,
// for messages) with `flags` (O_RDONLY, O_WRONLY or O_RDWR, O_APPEND, O_CREAT), never
// following a link: a new file is made 0600 and given to the directory's owner when
// root makes it; an existing one must be a regular file with one link, and is
// tightened to 0600 where this process may. Returns the descriptor, or -1 with
// `failure` set.
int openStateFile(int directory, const std::string& directoryPath, const std::string& name,
                  int flags, StateFileFailure& failure);

// Creates `name` afresh for writing, as openStateFile does, after removing whatever
// had that name (a link is removed, never followed). Returns the descriptor, or -1
// with `failure` set.
int createStateFile(int directory, const std::string& directoryPath, const std::string& name,
                    StateFileFailure& failure);

// "<call> <path>: <system's text> (errno <n>)" for the current errno, with that number.
StateFileFailure systemFailure(const char* call, const std::string& path);

}  // namespace platform
