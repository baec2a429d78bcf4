/*
 * Tests the account store against real files in a fresh scratch folder. Each test adds, changes,
 * lists and removes accounts through an AccountStore, then reads the file's bytes and permission
 * bits straight from disk. Some tests write the file by hand to check how malformed lines are
 * refused. Others put a second store, or one store per thread, on the same folder to check that
 * one store sees another's changes and that adds made at the same time all land. The name rules
 * are checked on their own through isAccountNameValid.
 */
#include "webadmin/account_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/private_file.h"
#include "tests/support/scratch_folder.h"
#include "webadmin/password_hash.h"

namespace vorn::webadmin {
namespace {

// A well-formed argon2id hash, for files written by hand.
constexpr char someHash[] =
    "$argon2id$v=19$m=65536,t=2,p=1$2PWVBxMTrhV4jL7zgja1mQ$"
    "9OcPEds4KWe1jcdx3hg6vVkuUH/KxAmAusyTulTSZzk";

// Reads the whole file through stream-buffer iterators in binary mode. A file that cannot be
// opened gives an empty string rather than an error.
std::string fileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Keeps the permission, set-id and sticky bits (mask 07777) and drops the file type, so the result
// compares directly with 0600. A failed stat gives -1, which the tests read as the file not being
// there.
int modeOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return -1;
  return static_cast<int>(status.st_mode & 07777);
}

// The fixture gives each test a new scratch folder and a store on it. folder is declared before
// store, so it is built first and its path exists when store's initialiser reads it.
class AccountStoreTest : public ::testing::Test {
 protected:
  // Writes `text` over the store's file without going through the store, so hand-written or
  // malformed content can be put in place. Binary mode keeps a "\r\n" exactly as given.
  void writeFile(const std::string& text) { std::ofstream(store.path(), std::ios::binary) << text; }

  // A failed list is a non-fatal failure carrying the store's error, and the vector is returned as
  // list left it, so the test goes on.
  std::vector<Account> accounts() {
    std::vector<Account> all;
    std::string error;
    EXPECT_TRUE(store.list(all, error)) << error;
    return all;
  }

  ScratchFolder folder;
  AccountStore store{folder.path()};
};

// Names of 1 to 64 bytes pass; 0 or 65 bytes fail. So do spaces, tabs, newlines, '#', '/', ':', a
// non-ASCII letter and an escape sequence. Letters, digits and the four marks . _ - @ pass.
TEST(AccountNames, LettersDigitsAndFourMarksOfOneTo64Bytes) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"a", true},
      {"alice", true},
      {"Alice.Smith_2-x@example.org", true},
      {std::string(64, 'n'), true},
      {"", false},
      {std::string(65, 'n'), false},
      {"al ice", false},
      {"alice\n", false},
      {"al\tice", false},
      {"#alice", false},
      {"a/b", false},
      {"a:b", false},
      {"jörg", false},
      {"a\x1b[2J", false},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(isAccountNameValid(c.name, error), c.valid) << '"' << c.name << '"';
    // Validity and an empty error must go together: a valid name leaves error empty, and an
    // invalid one must explain itself.
    EXPECT_EQ(error.empty(), c.valid) << '"' << c.name << "\": " << error;
    // The name is shown escaped: an error line never carries a control character.
    EXPECT_EQ(error.find('\x1b'), std::string::npos) << error;
  }
}

// Checks that insertion order is kept and that roles and hashes read back. It also checks that the
// file starts with a "# " line and holds one "NAME ROLE HASH" line per account.
TEST_F(AccountStoreTest, AddedAccountsAreListedInOrderAndTheFileHoldsNoPassword) {
  // With no file yet, list succeeds and gives no accounts.
  EXPECT_TRUE(accounts().empty());  // no file yet
  std::string error;
  ASSERT_TRUE(store.add("alice", Role::admin, "alice's password", error)) << error;
  ASSERT_TRUE(store.add("bob", Role::viewer, "bob's password", error)) << error;

  const std::vector<Account> all = accounts();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "alice");
  EXPECT_EQ(all[0].role, Role::admin);
  EXPECT_EQ(all[1].name, "bob");
  EXPECT_EQ(all[1].role, Role::viewer);
  EXPECT_EQ(checkPassword("alice's password", all[0].passwordHash), PasswordCheck::matches);
  // Bob's hash must reject alice's password, which shows that each account got a hash of its own.
  EXPECT_EQ(checkPassword("alice's password", all[1].passwordHash), PasswordCheck::differs);

  const std::string text = fileBytes(store.path());
  // An rfind starting at position 0 can only match at the very start, so this is a starts-with
  // check.
  EXPECT_EQ(text.rfind("# ", 0), 0u) << text;
  // Both plaintexts contain the word "password". Finding it anywhere in the file would mean a
  // plaintext was written.
  EXPECT_EQ(text.find("password"), std::string::npos) << text;
  // The newline before the name proves alice's line follows the header, and the one after proves
  // it is a whole line.
  EXPECT_NE(text.find("\nalice admin " + all[0].passwordHash + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nbob viewer " + all[1].passwordHash + "\n"), std::string::npos) << text;
}

// The file and its lock are the server's user's alone from the moment they exist, even
// under a umask that would let everyone read what is made with a wider mode.
TEST_F(AccountStoreTest, TheFileAndItsLockAreMade0600) {
  // umask(0) removes the process's mask, so any mode wider than 0600 would show in the created
  // files. The old mask is restored before any assertion can return early.
  const mode_t before = ::umask(0);
  std::string error;
  const bool added = store.add("alice", Role::admin, "alice's password", error);
  ::umask(before);
  ASSERT_TRUE(added) << error;
  EXPECT_EQ(modeOf(store.path()), 0600);
  EXPECT_EQ(modeOf(store.path() + ".lock"), 0600);
  // After a successful add, no ".new" file may remain beside the store.
  EXPECT_EQ(modeOf(store.path() + ".new"), -1) << "the temporary file is left behind";
}

// Each refused add must leave the file byte for byte as it was, and its error must contain the
// given fragment. For example, "short" is 5 bytes against the 8-byte minimum the message names.
TEST_F(AccountStoreTest, RefusedAddsChangeNothing) {
  std::string error;
  ASSERT_TRUE(store.add("alice", Role::admin, "alice's password", error)) << error;
  const std::string before = fileBytes(store.path());
  struct Case {
    const char* name;
    std::string account;
    std::string password;
    std::string error;
  } cases[] = {
      {"a name already taken", "alice", "another password", "already an account named alice"},
      {"a name that is not valid", "al ice", "another password", "the account name"},
      {"an empty name", "", "another password", "the account name is empty"},
      {"a short password", "bob", "short", "shorter than 8 bytes"},
  };
  for (const Case& c : cases) {
    // The error is cleared so that each case's fragment must come from its own add and not a
    // previous one.
    error.clear();
    EXPECT_FALSE(store.add(c.account, Role::viewer, c.password, error)) << c.name;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(fileBytes(store.path()), before) << c.name;
  }
}

// The stamp must stay the same while the account does not change. It must move on a new password
// and on a new role.
TEST_F(AccountStoreTest, ANewPasswordOrRoleChangesTheStamp) {
  std::string error;
  ASSERT_TRUE(store.add("alice", Role::viewer, "first password", error)) << error;
  const std::string first = store.find("alice")->stamp();
  EXPECT_EQ(store.find("alice")->stamp(), first) << "a stamp changes only with the account";

  ASSERT_TRUE(store.setPassword("alice", "second password", error)) << error;
  const Account changed = *store.find("alice");
  EXPECT_NE(changed.stamp(), first);
  EXPECT_EQ(checkPassword("second password", changed.passwordHash), PasswordCheck::matches);
  EXPECT_EQ(checkPassword("first password", changed.passwordHash), PasswordCheck::differs);

  ASSERT_TRUE(store.setRole("alice", Role::operator_, error)) << error;
  const Account promoted = *store.find("alice");
  EXPECT_EQ(promoted.role, Role::operator_);
  // The role change keeps the hash, so the stamp's change below comes from the role alone.
  EXPECT_EQ(promoted.passwordHash, changed.passwordHash);
  EXPECT_NE(promoted.stamp(), changed.stamp());
}

// Changes to a missing name fail without touching the file. Removing the only account leaves an
// empty list, and removing it again is refused.
TEST_F(AccountStoreTest, ChangesToAnAccountThatIsNotThereAreRefused) {
  std::string error;
  ASSERT_TRUE(store.add("alice", Role::viewer, "alice's password", error)) << error;
  const std::string before = fileBytes(store.path());
  EXPECT_FALSE(store.setPassword("bob", "bob's password", error));
  // The error quotes the missing name.
  EXPECT_EQ(error, "there is no account named \"bob\"");
  EXPECT_FALSE(store.setRole("bob", Role::admin, error));
  EXPECT_FALSE(store.remove("bob", error));
  EXPECT_EQ(fileBytes(store.path()), before);

  ASSERT_TRUE(store.remove("alice", error)) << error;
  EXPECT_TRUE(accounts().empty());
  EXPECT_FALSE(store.find("alice"));
  EXPECT_FALSE(store.remove("alice", error));
}

// The server's store keeps what it read; vornctl's changes the file meanwhile. The file
// is let settle first, so that the store trusts the identity it read it with.
TEST_F(AccountStoreTest, FindSeesWhatAnotherStoreChanged) {
  std::string error;
  ASSERT_TRUE(store.add("alice", Role::viewer, "alice's password", error)) << error;
  // Polls every 50 ms and fails the test after 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!platform::privateFileVersion(folder.path(), accountsFileName).settled) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(store.find("alice")->role, Role::viewer);
  EXPECT_FALSE(store.find("bob"));

  // A second store on the same folder makes the changes. Each one must show at once through the
  // first store's find, including two role changes in a row, an add and a removal.
  AccountStore other(folder.path());
  ASSERT_TRUE(other.setRole("alice", Role::admin, error)) << error;
  EXPECT_EQ(store.find("alice")->role, Role::admin);
  ASSERT_TRUE(other.setRole("alice", Role::operator_, error)) << error;
  EXPECT_EQ(store.find("alice")->role, Role::operator_);
  ASSERT_TRUE(other.add("bob", Role::viewer, "bob's password", error)) << error;
  EXPECT_TRUE(store.find("bob"));
  ASSERT_TRUE(other.remove("alice", error)) << error;
  EXPECT_FALSE(store.find("alice"));
}

TEST_F(AccountStoreTest, AFileWithAMalformedLineIsRefusedWithItsNumber) {
  const std::string head = "# accounts\nalice admin " + std::string(someHash) + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"two fields", head + "bob viewer\n", "line 3: expected NAME ROLE ARGON2ID-HASH"},
      {"four fields", head + "bob viewer " + someHash + " x\n", "line 3: expected"},
      {"two spaces", head + "\nbob  viewer " + someHash + "\n", "line 4: expected"},
      {"an unknown role", head + "bob root " + someHash + "\n", "line 3: the role \"root\""},
      {"a plain password", head + "bob viewer secret\n", "line 3: the password hash is not"},
      {"a name that is not valid", head + "b/ob viewer " + someHash + "\n",
       "line 3: the account name"},
      {"a name twice", head + "alice viewer " + someHash + "\n", "line 3: the account alice"},
      {"a line end of Windows", "alice admin " + std::string(someHash) + "\r\n", "line 1:"},
  };
  std::string error;
  for (const Case& c : cases) {
    writeFile(c.text);
    std::vector<Account> all;
    // A failed list leaves the vector empty, with no partial list of the lines before the bad one.
    EXPECT_FALSE(store.list(all, error)) << c.name;
    EXPECT_TRUE(all.empty()) << c.name;
    EXPECT_NE(error.find(store.path() + " " + c.error), std::string::npos)
        << c.name << ": " << error;
    // find gives nothing either, even for alice, whose own line is well-formed.
    EXPECT_FALSE(store.find("alice")) << c.name;
    // A change would write what it understood over what it did not: refused too.
    EXPECT_FALSE(store.setRole("alice", Role::viewer, error)) << c.name;
    // The refused setRole leaves the hand-written bytes untouched.
    EXPECT_EQ(fileBytes(store.path()), c.text) << c.name;
  }
  // A header, an empty line and a comment line add nothing, so only alice counts.
  writeFile(head + "\n# comments and empty lines say nothing\n");
  std::vector<Account> all;
  EXPECT_TRUE(store.list(all, error)) << error;
  EXPECT_EQ(all.size(), 1u);
}

// Each adder reads the file under the lock, so neither writes over the other's account.
TEST_F(AccountStoreTest, AccountsAddedAtOnceByDifferentStoresAllLand) {
  // Four threads each open their own store on the same folder and add one name at once. Every add
  // must succeed, every name must be found afterwards, and the file must hold exactly four
  // accounts.
  const std::vector<std::string> names = {"alice", "bob", "carol", "dave"};
  std::vector<std::thread> adders;
  std::vector<std::string> errors(names.size());
  // These are ints rather than bools because std::vector<bool> packs its elements into shared
  // bits. Separate ints can be written from separate threads.
  std::vector<int> added(names.size(), 0);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // i is captured by value because the loop changes it. The rest is captured by reference and
    // stays alive because every thread is joined below.
    adders.emplace_back([&, i] {
      AccountStore own(folder.path());
      added[i] = own.add(names[i], Role::viewer, names[i] + "'s password", errors[i]);
    });
  }
  for (std::thread& adder : adders) adder.join();
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(added[i]) << names[i] << ": " << errors[i];
    EXPECT_TRUE(store.find(names[i])) << names[i];
  }
  EXPECT_EQ(accounts().size(), names.size());
}

}  // namespace
}  // namespace vorn::webadmin
