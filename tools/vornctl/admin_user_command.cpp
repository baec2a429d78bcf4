/*
 * Carries out vornctl admin-user against the accounts file in the server's state directory.
 * runAdminUser first checks the name and the role, which reads no file. It then opens an
 * AccountStore in the folder the server's record store reports. For add and passwd, it checks
 * whether the account exists before asking for a password through readNewPassword. Every failure
 * goes through one lambda, which prints the error with the subcommand as prefix and returns the
 * chosen status.
 */
#include "tools/vornctl/admin_user_command.h"

#include <iostream>
#include <memory>
#include <vector>

#include "app/fixed_texts.h"
#include "log/visible_text.h"
#include "platform/append_file.h"
#include "platform/console.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "tools/vornctl/run.h"
#include "webadmin/account_store.h"
#include "webadmin/admin_role.h"
#include "webadmin/password_hash.h"

namespace vornctl {
namespace {

using vorn::webadmin::Account;
using vorn::webadmin::AccountStore;
using vorn::webadmin::Role;
using What = AdminUserCommand::What;

// Gives the subcommand's word for messages. The final return is reached only for a value outside
// the enumeration.
const char* wordOf(What what) {
  switch (what) {
    case What::add: return "add";
    case What::passwd: return "passwd";
    case What::role: return "role";
    case What::remove: return "remove";
    case What::list: return "list";
  }
  return "list";
}

// The folder the server keeps its record in, found as the server finds it
// ($STATE_DIRECTORY, or /var/lib/vorn).
std::string stateDirectory() {
  // Asks the same system record store the server uses where its state record lies, and keeps only
  // the folder, which is where AccountStore is opened.
  const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  return platform::folderOf(
      store->location(Data::storeNameFor(storeBaseName), platform::RecordKind::state));
}

// Compares names exactly and case-sensitively, one account after another.
bool exists(const std::vector<Account>& accounts, const std::string& name) {
  for (const Account& account : accounts) {
    if (account.name == name) return true;
  }
  return false;
}

}  // namespace

bool readNewPassword(const PasswordEntry& entry, const std::string& account,
                     std::string& password, std::string& error) {
  // Cleared first so that an early failing return leaves no earlier text in the caller's string.
  password.clear();
  // At a terminal both prompts must succeed and match. A failed read of either one is reported as
  // no password typed.
  if (entry.terminal) {
    std::string again;
    if (!entry.askHidden("New password for " + account + ": ", password) ||
        !entry.askHidden("The same password again: ", again)) {
      error = "no password was typed";
      return false;
    }
    if (again != password) {
      error = "the two passwords typed differ";
      return false;
    }
  } else {
    // Only the first line of input is read. An empty line is still passed on, for
    // isPasswordAcceptable to judge.
    if (!std::getline(*entry.input, password)) {
      error = "standard input gave no password";
      return false;
    }
    // A line written on Windows ends with a carriage return too.
    if (!password.empty() && password.back() == '\r') password.pop_back();
  }
  // A password that was read correctly can still be refused here, and error then holds the reason
  // from the password rules.
  return vorn::webadmin::isPasswordAcceptable(password, error);
}

int runAdminUser(const AdminUserCommand& command, std::ostream& out, std::ostream& err) {
  const std::string prefix = std::string("vornctl: admin-user ") + wordOf(command.what) + ": ";
  std::string error;
  // Every refusal in runAdminUser passes through here: the error is printed through visibleText,
  // "; nothing changed" is added for all but list, and the given status is returned.
  const auto refuse = [&](int status) {
    err << prefix << vorn::visibleText(error)
        << (command.what == What::list ? "" : "; nothing changed") << ".\n";
    return status;
  };
  // list takes no name, so only the other subcommands check it, and they do so before the accounts
  // file is opened.
  if (command.what != What::list && !vorn::webadmin::isAccountNameValid(command.name, error)) {
    return refuse(exitBadUsage);
  }
  Role role = Role::viewer;
  // Only add and role read the role. For the others role stays viewer and is not used.
  const bool takesRole = command.what == What::add || command.what == What::role;
  if (takesRole && !vorn::webadmin::parseRole(command.role, role)) {
    error = "the role \"" + command.role + "\" is none of viewer, operator, admin";
    return refuse(exitBadUsage);
  }

  AccountStore store(stateDirectory());
  std::vector<Account> accounts;
  // wants(true) succeeds when the account exists and wants(false) when it does not. A failing list
  // also makes it false, keeping the store's error.
  const auto wants = [&](bool present) {
    if (!store.list(accounts, error)) return false;
    if (exists(accounts, command.name) == present) return true;
    error = present ? "there is no account named " + command.name
                    : "there is already an account named " + command.name;
    return false;
  };
  const auto newPassword = [&](std::string& password) {
    // Whether standard input is a terminal decides between the hidden prompts and reading a line
    // from std::cin.
    const PasswordEntry entry{platform::inputIsTerminal(), platform::readHiddenLine, &std::cin};
    return readNewPassword(entry, command.name, password, error);
  };
  std::string password;
  switch (command.what) {
    case What::list:
      if (!store.list(accounts, error)) return refuse(exitFailed);
      for (const Account& account : accounts) {
        out << account.name << ' ' << vorn::webadmin::roleName(account.role) << '\n';
      }
      return exitDone;
    case What::add:
      // Whether the name is free is known before the password is asked for.
      if (!wants(false)) return refuse(exitFailed);
      // A refused or mismatched password counts as bad usage rather than a failure, and no add is
      // attempted.
      if (!newPassword(password)) return refuse(exitBadUsage);
      if (!store.add(command.name, role, password, error)) return refuse(exitFailed);
      out << "Added the account " << command.name << " (" << vorn::webadmin::roleName(role)
          << ").\n";
      return exitDone;
    case What::passwd:
      if (!wants(true)) return refuse(exitFailed);
      if (!newPassword(password)) return refuse(exitBadUsage);
      if (!store.setPassword(command.name, password, error)) return refuse(exitFailed);
      out << "Changed the password of the account " << command.name << ".\n";
      return exitDone;
    // role and remove skip wants: whether the account exists is left to the store's own error from
    // setRole or remove.
    case What::role:
      if (!store.setRole(command.name, role, error)) return refuse(exitFailed);
      out << "The account " << command.name << " is now " << vorn::webadmin::roleName(role)
          << ".\n";
      return exitDone;
    case What::remove:
      if (!store.remove(command.name, error)) return refuse(exitFailed);
      out << "Removed the account " << command.name << ".\n";
      return exitDone;
  }
  // Reached only for a What value outside the enumeration.
  return exitDone;
}

}  // namespace vornctl
