// `vornctl admin-user`: the accounts of the web administration of this computer's
// server, in the accounts file of its state directory (webadmin/account_store.h). It
// works alike whether a server runs or not: the file is changed under its own lock,
// and a running server rereads it. A new password is asked twice on the terminal
// without being shown, or read as one line of standard input when that is not a
// terminal (a script); it never comes from the command line, where other users' `ps`
// would see it. The web administration is for Linux only: the Windows vornctl says so
// and changes nothing (admin_user_command_none.cpp).
// Threads: vornctl's main thread only (it reads standard input).
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include "tools/vornctl/command_line.h"

namespace vornctl {

// Carries out `command`. Results go to `out`, failures to `err`. Returns the exit
// status: a name, a role or a password that is not good is bad usage, and nothing is
// touched; a file that cannot be read or written, an account already there (add) or
// not there (the others) is a failure, and nothing changes.
int runAdminUser(const AdminUserCommand& command, std::ostream& out, std::ostream& err);

// Where a new password comes from.
struct PasswordEntry {
  // Whether a person types it at a terminal: then it is asked for twice, hidden.
  bool terminal = false;
  // Asks for one line at the terminal without showing it (platform::readHiddenLine).
  std::function<bool(const std::string& prompt, std::string& line)> askHidden;
  // Otherwise its first line is the password, without the line end.
  std::istream* input = nullptr;
};

// The new password of the account `account`, as `entry` gives it. False, with one line
// for the administrator in `error`, when none was given, the two typed differ, or it
// is not acceptable (webadmin/password_hash.h).
bool readNewPassword(const PasswordEntry& entry, const std::string& account,
                     std::string& password, std::string& error);

}  // namespace vornctl
