// The accounts of the web administration, one server's: the file "admin-users" in the
// state directory, readable and writable by the server's user alone (0600), one account
// a line: NAME ROLE ARGON2ID-HASH, after a first line of comment saying what the file
// is (lines that begin with '#', and empty ones, say nothing). vornctl changes it
// (`vornctl admin-user`) whether the server runs or not, and so does a running server's
// accounts page: every change takes an exclusive lock (the file "admin-users.lock"
// beside it), reads the file afresh, and replaces it whole (a new file renamed over the
// old one), so that two changers never lose each other's change and a reader never
// sees half a file. A running server rereads it when it has changed.
//
// An account's `stamp` changes whenever its password or role changes: a session keeps
// the stamp of its sign-in, and ends when the account no longer has it (or is gone).
//
// Names: 1 to 64 bytes of ASCII letters, digits, '.', '_', '-' and '@', compared exactly.
//
// Threads: any; each call locks the file for itself. Several AccountStores on one file
// (in one process or several) are safe together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "webadmin/admin_role.h"

namespace vorn::webadmin {

// The accounts file's name in the state directory.
inline constexpr char accountsFileName[] = "admin-users";

struct Account {
  std::string name;
  Role role = Role::viewer;
  std::string passwordHash;  // argon2id text (webadmin/password_hash.h)
  // Changes with the password and the role (the hash has a salt of its own, so a new
  // password, even the same one, makes a new stamp).
  std::string stamp() const;
};

// Whether `name` may name an account; when not, why, as one line.
bool isAccountNameValid(const std::string& name, std::string& error);

class AccountStore {
 public:
  // The accounts file of the state directory `stateDirectory`.
  explicit AccountStore(const std::string& stateDirectory);

  // Every account, in the order they were added. A missing file holds none. False,
  // with the reason, when the file cannot be read or is not an accounts file: a file
  // with a line that is not an account (or names one twice) is refused whole, with the
  // line's number, rather than read in part.
  bool list(std::vector<Account>& accounts, std::string& error) const;
  // The account called `name`, from the file as it is now; nothing when there is no
  // such account or the file cannot be read. Rereads the file only when it has
  // changed since this store last read it, so that a page view costs a stat.
  std::optional<Account> find(const std::string& name) const;

  // Each changes the file under its lock and returns false, with a line for the
  // administrator in `error`, when it cannot: a name that is not valid or already
  // taken (add), no such account (the others), a password that is not acceptable or
  // cannot be hashed now, a file that cannot be read or written. Nothing is changed
  // then. The password is hashed here, before the lock is taken, so that the lock is
  // held for milliseconds: the file never holds the password.
  bool add(const std::string& name, Role role, const std::string& password, std::string& error);
  bool setPassword(const std::string& name, const std::string& password, std::string& error);
  bool setRole(const std::string& name, Role role, std::string& error);
  bool remove(const std::string& name, std::string& error);

  const std::string& path() const { return path_; }

 private:
  const std::string directory_;
  const std::string path_;
  // What find() read last, and the file's identity (size, change time, inode) then.
  mutable platform::Mutex cacheMutex_;
  mutable std::vector<Account> cached_ GUARDED_BY(cacheMutex_);
  mutable std::string cachedIdentity_ GUARDED_BY(cacheMutex_);
};

}  // namespace vorn::webadmin
