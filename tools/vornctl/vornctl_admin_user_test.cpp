// `vornctl admin-user` run as the operator runs it, with the password on standard
// input as a script gives it, judged by its exit status, what it prints on each stream
// and what the accounts file holds afterwards; and the password's entry at a terminal,
// through a stand-in for the terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/marker_holder.h"
#include "tests/support/spawned_program.h"
#include "tests/support/temp_state.h"
#include "tools/vornctl/admin_user_command.h"
#include "tools/vornctl/run.h"
#include "webadmin/account_store.h"
#include "webadmin/password_hash.h"

namespace {

using namespace std::chrono_literals;
using Arguments = std::vector<std::string>;
using vorn::webadmin::PasswordCheck;

// How long finish() waits for vornctl to exit; a run still going after that reports the exit code
// -1.
constexpr auto patience = 30s;

// Started at once, so that several may run together; finish() waits for its end.
class VornctlRun {
 public:
  // The program starts at once and gets its whole input, which is then closed, so it meets the end
  // of input as it would from a script's pipe; several runs can thus be under way before any is
  // waited for.
  VornctlRun(const Arguments& arguments, const std::string& input)
      : program_(launch(arguments)) {
    program_.writeInput(input);
    program_.closeInput();
  }
  // Output and errors are read only after the wait, each stream on its own.
  ProgramRun finish() {
    ProgramRun run;
    run.exitCode = program_.waitForExit(patience).value_or(-1);
    run.output = program_.output();
    run.errors = program_.errors();
    return run;
  }

 private:
  // Standard output and standard error are kept apart, so a test can require one of them to be
  // empty.
  static SpawnedProgram::Launch launch(const Arguments& arguments) {
    SpawnedProgram::Launch launch(VORNCTL_PATH, arguments);
    launch.streams = SpawnedProgram::Streams::apart;
    return launch;
  }
  SpawnedProgram program_;
};

// One run from start to end, with an empty standard input unless input is given.
ProgramRun vornctl(const Arguments& arguments, const std::string& input = "") {
  return VornctlRun(arguments, input).finish();
}

class VornctlAdminUser : public ::testing::Test {
 protected:
  std::string accountsPath() const { return dir.path() + "/" + vorn::webadmin::accountsFileName; }
  // The accounts file byte for byte; a missing file reads as empty, so before and after can be
  // compared even when none exists.
  std::string accountsBytes() const {
    std::ifstream file(accountsPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  // busy stands for no such account, a result distinct from both matches and differs, so a missing
  // account fails any expectation of either.
  PasswordCheck check(const std::string& name, const std::string& password) const {
    const std::optional<vorn::webadmin::Account> account =
        vorn::webadmin::AccountStore(dir.path()).find(name);
    if (!account) return PasswordCheck::busy;
    return vorn::webadmin::checkPassword(password, account->passwordHash);
  }
  // list must succeed with nothing on standard error and print exactly the expected lines, name
  // then role.
  void expectList(const std::string& expected) const {
    const ProgramRun list = vornctl({"admin-user", "list"});
    EXPECT_EQ(list.exitCode, vornctl::exitDone) << list.errors;
    EXPECT_EQ(list.output, expected);
    EXPECT_EQ(list.errors, "");
  }

  TempStateDirectory dir;
};

// One account's whole life through the commands, each change seen both through the account store
// and through list.
TEST_F(VornctlAdminUser, AnAccountIsAddedChangedAndRemoved) {
  expectList("");
  const ProgramRun add =
      vornctl({"admin-user", "add", "alice", "--role", "admin"}, "first password\n");
  EXPECT_EQ(add.exitCode, vornctl::exitDone) << add.errors;
  EXPECT_EQ(add.output, "Added the account alice (admin).\n");
  EXPECT_EQ(add.errors, "");
  EXPECT_EQ(check("alice", "first password"), PasswordCheck::matches);
  // Only the owner may read or write the accounts file; the mask 07777 keeps the permission bits
  // and drops the file type.
  struct stat status {};
  ASSERT_EQ(::stat(accountsPath().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  // The last line of a script's input may lack its line end.
  const ProgramRun bob =
      vornctl({"admin-user", "add", "bob", "--role", "viewer"}, "bob's password");
  EXPECT_EQ(bob.exitCode, vornctl::exitDone) << bob.errors;
  EXPECT_EQ(check("bob", "bob's password"), PasswordCheck::matches);
  expectList("alice admin\nbob viewer\n");
  // The word argon2 must not appear in the listing, so the stored hashes stay out of it.
  EXPECT_EQ(vornctl({"admin-user", "list"}).output.find("argon2"), std::string::npos);

  const ProgramRun passwd = vornctl({"admin-user", "passwd", "alice"}, "second password\n");
  EXPECT_EQ(passwd.exitCode, vornctl::exitDone) << passwd.errors;
  EXPECT_EQ(passwd.output, "Changed the password of the account alice.\n");
  EXPECT_EQ(check("alice", "second password"), PasswordCheck::matches);
  // After passwd the old password no longer matches.
  EXPECT_EQ(check("alice", "first password"), PasswordCheck::differs);

  const ProgramRun role = vornctl({"admin-user", "role", "alice", "operator"});
  EXPECT_EQ(role.exitCode, vornctl::exitDone) << role.errors;
  EXPECT_EQ(role.output, "The account alice is now operator.\n");
  expectList("alice operator\nbob viewer\n");

  const ProgramRun remove = vornctl({"admin-user", "remove", "alice"});
  EXPECT_EQ(remove.exitCode, vornctl::exitDone) << remove.errors;
  EXPECT_EQ(remove.output, "Removed the account alice.\n");
  expectList("bob viewer\n");
}

// A running server holds the instance marker; the accounts file is not its record, so
// vornctl changes it all the same, and the server rereads it.
TEST_F(VornctlAdminUser, AccountsChangeWhileAServerRuns) {
  // server claims the instance marker as a running server would, and the add must succeed anyway.
  MarkerHolder server;
  ASSERT_TRUE(server.claimed());
  const ProgramRun add =
      vornctl({"admin-user", "add", "alice", "--role", "viewer"}, "a password\n");
  EXPECT_EQ(add.exitCode, vornctl::exitDone) << add.errors;
  expectList("alice viewer\n");
}

// Refusals of usage give exitBadUsage, those due to the accounts already there exitFailed. Where a
// case holds two faults, such as the role root given with a good password, the expected text shows
// which one is reported; an add with no input at all is refused for its missing password.
TEST_F(VornctlAdminUser, RefusalsSayWhyAndChangeNothing) {
  ASSERT_EQ(vornctl({"admin-user", "add", "alice", "--role", "admin"}, "a password\n").exitCode,
            vornctl::exitDone);
  // Every refused command below must leave these bytes as they are.
  const std::string before = accountsBytes();
  struct Case {
    Arguments arguments;
    std::string input;
    int exitCode;
    std::string error;
  } cases[] = {
      {{"admin-user"}, "", vornctl::exitBadUsage, "admin-user: what to do?"},
      {{"admin-user", "rename", "alice"}, "", vornctl::exitBadUsage, "unknown command \"rename\""},
      {{"admin-user", "add"}, "", vornctl::exitBadUsage, "the account's name is missing"},
      {{"admin-user", "add", "bob"}, "", vornctl::exitBadUsage, "--role viewer, operator or admin"},
      {{"admin-user", "add", "bob", "--role"}, "", vornctl::exitBadUsage, "the role is missing"},
      {{"admin-user", "add", "bob", "--role", "root"}, "a password\n", vornctl::exitBadUsage,
       "the role \"root\" is none of viewer, operator, admin"},
      {{"admin-user", "add", "b ob", "--role", "viewer"}, "a password\n", vornctl::exitBadUsage,
       "the account name \"b ob\" holds \" \""},
      {{"admin-user", "add", "bob", "--role", "viewer"}, "short\n", vornctl::exitBadUsage,
       "the password is shorter than 8 bytes"},
      {{"admin-user", "add", "bob", "--role", "viewer"}, "", vornctl::exitBadUsage,
       "standard input gave no password"},
      {{"admin-user", "add", "alice", "--role", "viewer"}, "a password\n", vornctl::exitFailed,
       "there is already an account named alice"},
      {{"admin-user", "passwd", "bob"}, "a password\n", vornctl::exitFailed,
       "there is no account named bob"},
      {{"admin-user", "passwd", "alice"}, "short\n", vornctl::exitBadUsage, "shorter than 8"},
      {{"admin-user", "role", "alice"}, "", vornctl::exitBadUsage, "the new role is missing"},
      {{"admin-user", "role", "alice", "Admin"}, "", vornctl::exitBadUsage, "the role \"Admin\""},
      {{"admin-user", "role", "bob", "admin"}, "", vornctl::exitFailed, "no account named \"bob\""},
      {{"admin-user", "remove", "bob"}, "", vornctl::exitFailed, "no account named \"bob\""},
      {{"admin-user", "remove", "alice", "bob"}, "", vornctl::exitBadUsage,
       "unexpected argument \"bob\""},
      {{"admin-user", "list", "--json"}, "", vornctl::exitBadUsage, "unexpected argument"},
  };
  for (const Case& c : cases) {
    const std::string shown = ::testing::PrintToString(c.arguments);
    const ProgramRun run = vornctl(c.arguments, c.input);
    EXPECT_EQ(run.exitCode, c.exitCode) << shown << ": " << run.errors;
    // Only a part of each message is required, so the wording around it may change.
    EXPECT_NE(run.errors.find(c.error), std::string::npos) << shown << ": " << run.errors;
    // A refusal prints nothing on standard output.
    EXPECT_EQ(run.output, "") << shown;
    EXPECT_EQ(accountsBytes(), before) << shown;
  }
}

TEST_F(VornctlAdminUser, AMalformedFileIsRefusedWithItsLine) {
  std::ofstream(accountsPath()) << "# accounts\nalice admin not-a-hash\n";
  const ProgramRun list = vornctl({"admin-user", "list"});
  EXPECT_EQ(list.exitCode, vornctl::exitFailed);
  EXPECT_EQ(list.output, "");
  EXPECT_NE(list.errors.find(accountsPath() + " line 2: the password hash is not"),
            std::string::npos)
      << list.errors;
  // add refuses as well, naming the same line.
  const ProgramRun add = vornctl({"admin-user", "add", "bob", "--role", "viewer"}, "a password\n");
  EXPECT_EQ(add.exitCode, vornctl::exitFailed);
  EXPECT_NE(add.errors.find(" line 2: "), std::string::npos) << add.errors;
}

// Two operators (or an operator and the server's accounts page) at once: each change
// reads the file under its lock, so neither is lost.
TEST_F(VornctlAdminUser, TwoProgramsAddingAtOnceBothLand) {
  VornctlRun alice({"admin-user", "add", "alice", "--role", "admin"}, "alice's password\n");
  VornctlRun bob({"admin-user", "add", "bob", "--role", "viewer"}, "bob's password\n");
  const ProgramRun aliceRun = alice.finish();
  const ProgramRun bobRun = bob.finish();
  EXPECT_EQ(aliceRun.exitCode, vornctl::exitDone) << aliceRun.errors;
  EXPECT_EQ(bobRun.exitCode, vornctl::exitDone) << bobRun.errors;
  EXPECT_EQ(check("alice", "alice's password"), PasswordCheck::matches);
  EXPECT_EQ(check("bob", "bob's password"), PasswordCheck::matches);
}

// The terminal: asked twice, hidden; a script's input: its first line.
TEST(VornctlAdminUserPasswordEntry, TypedTwiceOrReadAsOneLine) {
  // Terminal cases give the lines typed in turn, and the end of that list stands for the end of
  // input; script cases give the whole of standard input.
  struct Case {
    const char* name;
    bool terminal;
    std::vector<std::string> typed;  // at the terminal; nothing more: the input ended
    std::string input;               // otherwise
    bool accepted;
    std::string result;  // the password, or the error
  } cases[] = {
      {"typed the same twice", true, {"a password", "a password"}, "", true, "a password"},
      {"typed differently", true, {"a password", "a passwort"}, "", false,
       "the two passwords typed differ"},
      {"the input ended at the second", true, {"a password"}, "", false, "no password was typed"},
      {"typed too short", true, {"short", "short"}, "", false, "shorter than 8 bytes"},
      {"one line", false, {}, "a password\n", true, "a password"},
      {"the first line only", false, {}, "a password\nanother line\n", true, "a password"},
      {"a line of Windows", false, {}, "a password\r\n", true, "a password"},
      {"without a line end", false, {}, "a password", true, "a password"},
      {"an empty line", false, {}, "\n", false, "shorter than 8 bytes"},
      {"nothing", false, {}, "", false, "standard input gave no password"},
  };
  for (const Case& c : cases) {
    std::size_t asked = 0;
    std::vector<std::string> prompts;
    std::istringstream input(c.input);
    vornctl::PasswordEntry entry;
    entry.terminal = c.terminal;
    entry.askHidden = [&](const std::string& prompt, std::string& line) {
      prompts.push_back(prompt);
      if (asked >= c.typed.size()) return false;
      line = c.typed[asked++];
      return true;
    };
    // Only the script cases put anything in this stream.
    entry.input = &input;
    std::string password;
    std::string error;
    EXPECT_EQ(vornctl::readNewPassword(entry, "alice", password, error), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(password, c.result) << c.name;
    } else {
      // A refusal is judged by a part of its message.
      EXPECT_NE(error.find(c.result), std::string::npos) << c.name << ": " << error;
    }
    // At the terminal the first prompt names the account; a script's input is read with no prompt
    // at all.
    if (c.terminal) {
      ASSERT_FALSE(prompts.empty()) << c.name;
      EXPECT_EQ(prompts[0], "New password for alice: ") << c.name;
    } else {
      EXPECT_TRUE(prompts.empty()) << c.name;
    }
  }
}

}  // namespace
