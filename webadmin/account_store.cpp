/*
 * Keeps the web administration's accounts in one private file of a state directory and serves them
 * to readers and changers. Reading goes through readAccounts and parseAccounts, which check every
 * line and refuse the whole file on the first bad or repeated one. Every change goes through
 * changeAccounts: it takes the lock file, rereads the accounts, lets a callback edit the vector,
 * and writes the result back with accountsText. find keeps the last list it read, with the file's
 * identity at that time, under cacheMutex_, and rereads only when the identity differs.
 */
#include "webadmin/account_store.h"

#include <algorithm>
#include <functional>
#include <sodium.h>

#include "log/visible_text.h"
#include "platform/private_file.h"
#include "webadmin/password_hash.h"
#include "webadmin/sodium_ready.h"

namespace vorn::webadmin {
namespace {

// Counted in bytes; isAccountNameValid rejects longer names.
constexpr std::size_t longestName = 64;

// Written first into every file that accountsText produces; it begins with '#', so parseAccounts
// skips it when the file is read again.
constexpr char fileHeading[] =
    "# The accounts of this VORN server's web administration, one a line: NAME ROLE "
    "ARGON2ID-HASH. Change them with vornctl admin-user.\n";

// The lock is taken on this separate name, not on the accounts file that changeAccounts replaces.
std::string lockFileName() { return std::string(accountsFileName) + ".lock"; }

// Explicit ASCII ranges, so the accepted set does not depend on the locale as isalnum would.
bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == '@';
}

// Splits at every single space, so runs of spaces give empty fields. "a  b c" gives "a", "", "b"
// and "c", four fields. With no space left, space - start wraps around, but substr stops at the
// end of the line.
std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type space = line.find(' ', start);
    fields.push_back(line.substr(start, space - start));
    if (space == std::string::npos) return fields;
    start = space + 1;
  }
}

// Why `line` is not an account, or "" when it is one (then in `account`).
std::string readAccountLine(const std::string& line, Account& account) {
  const std::vector<std::string> fields = fieldsOf(line);
  // Also catches a trailing space, which adds an empty fourth field.
  if (fields.size() != 3) {
    return "expected NAME ROLE ARGON2ID-HASH, separated by single spaces, found " +
           std::to_string(fields.size()) + (fields.size() == 1 ? " field" : " fields");
  }
  std::string error;
  if (!isAccountNameValid(fields[0], error)) return error;
  if (!parseRole(fields[1], account.role)) {
    // The role comes from the file, so it is shown through visibleText.
    return "the role \"" + visibleText(fields[1]) + "\" is none of viewer, operator, admin";
  }
  if (!isArgon2idHash(fields[2])) return "the password hash is not an argon2id hash";
  // The name and the hash are stored only after every field has passed.
  account.name = fields[0];
  account.passwordHash = fields[2];
  return "";
}

// Line numbers count comment and blank lines too, so a reported number matches the file. A last
// line without '\n' is still read, and a final '\n' adds no empty line, because the loop ends when
// start reaches text.size().
bool parseAccounts(const std::string& text, const std::string& path,
                   std::vector<Account>& accounts, std::string& error) {
  accounts.clear();
  std::string::size_type start = 0;
  for (int number = 1; start < text.size(); ++number) {
    // When find returns npos, min clamps end to the text's size.
    const std::string::size_type end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // A line of spaces alone is not empty, so it is read and fails the field count.
    if (line.empty() || line[0] == '#') continue;
    Account account;
    std::string fault = readAccountLine(line, account);
    const auto sameName = [&](const Account& a) { return a.name == account.name; };
    // The duplicate check runs only after the line parsed, and scans every account kept so far.
    if (fault.empty() && std::any_of(accounts.begin(), accounts.end(), sameName)) {
      fault = "the account " + account.name + " is named a second time";
    }
    if (!fault.empty()) {
      error = path + " line " + std::to_string(number) + ": " + fault +
              "; the file is not used until it is corrected";
      // Cleared so that a caller never gets part of a refused file.
      accounts.clear();
      return false;
    }
    accounts.push_back(std::move(account));
  }
  return true;
}

// Writes the accounts in vector order. Each field was validated on the way in, so parseAccounts
// reads this text back unchanged.
std::string accountsText(const std::vector<Account>& accounts) {
  std::string text = fileHeading;
  for (const Account& account : accounts) {
    text += account.name + " " + roleName(account.role) + " " + account.passwordHash + "\n";
  }
  return text;
}

bool readAccounts(const std::string& directory, const std::string& path,
                  std::vector<Account>& accounts, std::string& error) {
  accounts.clear();
  std::string text;
  switch (platform::readPrivateFile(directory, accountsFileName, text, error)) {
    // A missing file is an empty list, not an error, so the first add creates the file.
    case platform::ReadOutcome::absent: return true;
    // error is left as readPrivateFile set it.
    case platform::ReadOutcome::unreadable: return false;
    case platform::ReadOutcome::found: break;
  }
  return parseAccounts(text, path, accounts, error);
}

// Returns the first match; parseAccounts guarantees there is at most one.
std::vector<Account>::iterator named(std::vector<Account>& accounts, const std::string& name) {
  return std::find_if(accounts.begin(), accounts.end(),
                      [&](const Account& a) { return a.name == name; });
}

std::string noSuchAccount(const std::string& name) {
  return "there is no account named \"" + visibleText(name) + "\"";
}

std::string nameTaken(const std::string& name) {
  return "there is already an account named " + name;
}

constexpr char cannotHashText[] =
    "the password cannot be hashed now (too many at once, or too little memory); try again";

// Changes the accounts file under its lock: reads it afresh, lets `change` change the
// accounts (false, with `error` set, for a change that cannot be made), and replaces
// the file. False, with `error` set, when anything fails; the file is then as it was.
bool changeAccounts(const std::string& directory, const std::string& path,
                    const std::function<bool(std::vector<Account>&, std::string&)>& change,
                    std::string& error) {
  // The lock stays held until this pointer is destroyed at return, across the read, the change and
  // the replacement.
  const std::unique_ptr<platform::FileLock> lock =
      platform::lockPrivateFile(directory, lockFileName(), error);
  if (!lock) return false;
  std::vector<Account> accounts;
  // If the change refuses, the function returns before anything is written.
  if (!readAccounts(directory, path, accounts, error) || !change(accounts, error)) return false;
  return platform::replacePrivateFile(directory, accountsFileName, accountsText(accounts), error);
}

// Changes the account called `name` under the file's lock (changeAccounts): `change`
// gets the accounts and that account's place among them. An account that is not there
// (any more) changes nothing and says so.
bool changeAccount(
    const std::string& directory, const std::string& path, const std::string& name,
    const std::function<void(std::vector<Account>&, std::vector<Account>::iterator)>& change,
    std::string& error) {
  return changeAccounts(directory, path,
                        [&](std::vector<Account>& current, std::string& fault) {
                          // The name is looked up again under the lock, because it may have been
                          // removed since the caller checked.
                          const auto account = named(current, name);
                          if (account == current.end()) {
                            fault = noSuchAccount(name);
                            return false;
                          }
                          change(current, account);
                          return true;
                        },
                        error);
}

}  // namespace

// crypto_generichash is libsodium's BLAKE2b, here with a 16-byte output and no key. Any change to
// the role name or to the hash text changes the digest.
std::string Account::stamp() const {
  // A digest rather than the hash itself, so that whoever keeps a stamp keeps nothing
  // that a password could be guessed against.
  const std::string stamped = std::string(roleName(role)) + " " + passwordHash;
  unsigned char digest[16];
  prepareSodium();
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(stamped.data()),
                     stamped.size(), nullptr, 0);
  // Two hex digits per byte, plus the terminating NUL: 33 chars.
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// The checks run in order: empty, then too long, then characters. Only the first offending
// character is reported; "bob smith" reports " ".
bool isAccountNameValid(const std::string& name, std::string& error) {
  if (name.empty()) {
    error = "the account name is empty";
    return false;
  }
  if (name.size() > longestName) {
    error = "the account name is longer than " + std::to_string(longestName) + " bytes";
    return false;
  }
  const auto wrong = std::find_if_not(name.begin(), name.end(), isNameCharacter);
  if (wrong != name.end()) {
    error = "the account name \"" + visibleText(name) + "\" holds \"" +
            visibleText(std::string(1, *wrong)) +
            "\": only letters, digits, '.', '_', '-' and '@' may be in one";
    return false;
  }
  return true;
}

// path_ is used only for display: in parse errors and through path().
AccountStore::AccountStore(const std::string& stateDirectory)
    : directory_(stateDirectory), path_(stateDirectory + "/" + accountsFileName) {}

bool AccountStore::list(std::vector<Account>& accounts, std::string& error) const {
  return readAccounts(directory_, path_, accounts, error);
}

std::optional<Account> AccountStore::find(const std::string& name) const {
  // Serializes find calls on this store, which share cached_ and cachedIdentity_.
  platform::MutexLock hold(cacheMutex_);
  // Looked at before the file is read: a change between the two shows as a new
  // identity at the next call, which then reads again.
  const platform::FileVersion version = platform::privateFileVersion(directory_, accountsFileName);
  // An empty identity never matches, so every such call reads the file.
  if (version.identity.empty() || version.identity != cachedIdentity_) {
    std::string error;
    if (!readAccounts(directory_, path_, cached_, error)) {
      // readAccounts has already emptied cached_; clearing the identity forces a retry on the next
      // call.
      cachedIdentity_.clear();
      return std::nullopt;
    }
    // An unsettled version is not remembered, so the next call reads the file again.
    cachedIdentity_ = version.settled ? version.identity : "";
  }
  const auto found = std::find_if(cached_.begin(), cached_.end(),
                                  [&](const Account& a) { return a.name == name; });
  if (found == cached_.end()) return std::nullopt;
  // Returns a copy, so the caller keeps nothing that the next reread changes.
  return *found;
}

bool AccountStore::add(const std::string& name, Role role, const std::string& password,
                       std::string& error) {
  // Both checks happen before any file access.
  if (!isAccountNameValid(name, error) || !isPasswordAcceptable(password, error)) return false;
  // A name already taken is told before a hash is spent on it; the lock below checks
  // again.
  std::vector<Account> accounts;
  if (!list(accounts, error)) return false;
  if (named(accounts, name) != accounts.end()) {
    error = nameTaken(name);
    return false;
  }
  std::string hash;
  if (!hashPassword(password, hash)) {
    error = cannotHashText;
    return false;
  }
  return changeAccounts(directory_, path_,
                        [&](std::vector<Account>& current, std::string& fault) {
                          if (named(current, name) != current.end()) {
                            fault = nameTaken(name);
                            return false;
                          }
                          // Appending keeps list() in the order the accounts were added.
                          current.push_back(Account{name, role, hash});
                          return true;
                        },
                        error);
}

bool AccountStore::setPassword(const std::string& name, const std::string& password,
                               std::string& error) {
  // Unlike add, this checks the password but not the name before hashing; changeAccount reports
  // the name if the account is gone by then.
  if (!isPasswordAcceptable(password, error)) return false;
  std::vector<Account> accounts;
  if (!list(accounts, error)) return false;
  if (named(accounts, name) == accounts.end()) {
    error = noSuchAccount(name);
    return false;
  }
  std::string hash;
  if (!hashPassword(password, hash)) {
    error = cannotHashText;
    return false;
  }
  return changeAccount(
      directory_, path_, name,
      [&](std::vector<Account>&, std::vector<Account>::iterator account) {
        account->passwordHash = hash;
      },
      error);
}

bool AccountStore::setRole(const std::string& name, Role role, std::string& error) {
  // No hash is needed, so nothing is checked before the lock; changeAccount reports a missing
  // name.
  return changeAccount(
      directory_, path_, name,
      [&](std::vector<Account>&, std::vector<Account>::iterator account) { account->role = role; },
      error);
}

bool AccountStore::remove(const std::string& name, std::string& error) {
  return changeAccount(
      directory_, path_, name,
      [](std::vector<Account>& accounts, std::vector<Account>::iterator account) {
        // The iterator is not used after erase; changeAccounts writes out the shortened list.
        accounts.erase(account);
      },
      error);
}

}  // namespace vorn::webadmin
