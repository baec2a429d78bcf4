// The vorn-client program, run as built, against a real token server in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/support/raw_http.h"
#include "tests/support/scripted_server.h"
#include "tests/support/server_fixture.h"
#include "tools/client/program_runner.h"

namespace vorn::client {
namespace {

using testing::RunningProgram;
using testing::ScratchFolder;
using testing::ServerFixture;
using testing::fileText;
using testing::runProgram;
using testing::waitForFile;

std::vector<std::string> wordsOf(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

class ClientProgramTest : public ServerFixture {
 protected:
  // `command` with the server's address and then `args`.
  std::vector<std::string> line(const std::string& command, std::vector<std::string> args) {
    args.insert(args.begin(), {command, "--server", server().url});
    return args;
  }
  // Lends the only token to another identifier until now + 900.
  void fillPool() {
    changeState([](Data& state) {
      state.tokenCount = 1;
      state.leases.assign(1, TokenLease(4, 2, 0, "OTHER", "ann", "127.0.0.1", now, now + 900, "", ""));
    });
  }

  ScratchFolder scratch;
};

TEST_F(ClientProgramTest, ExitCodesOfAcquire) {
  testing::ScriptedServer scripted;
  scripted.answerWith(testing::okReply("OK"));
  enum class Where { running, stopped, scripted };
  const struct {
    const char* name;
    bool poolFull;
    const char* requiredVersion;
    Where where;
    std::vector<std::string> args;
    int expected;
  } cases[] = {
      {"granted", false, "", Where::running, {"--token-id", "T1"}, 0},
      {"pool full", true, "", Where::running, {"--token-id", "T1"}, 75},
      {"other version required", false, "8.0", Where::running,
       {"--token-id", "T1", "--app-version", "7.1"}, 77},
      {"server stopped", false, "", Where::stopped, {"--token-id", "T1"}, 69},
      {"acknowledgement for a grant", false, "", Where::scripted, {"--token-id", "T1"}, 76},
      {"no token identifier", false, "", Where::running, {}, 64},
      {"unknown option", false, "", Where::running, {"--token-id", "T1", "--tokn", "x"}, 64},
  };
  for (const auto& c : cases) {
    changeState([&](Data& state) {
      state.leases.clear();
      state.tokenCount = 2;
      state.requiredAppVersion = c.requiredVersion;
    });
    if (c.poolFull) fillPool();
    std::vector<std::string> args = {"acquire", "--server"};
    args.push_back(c.where == Where::running   ? server().url
                   : c.where == Where::stopped ? testing::stoppedServer().url
                                               : scripted.server().url);
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string output;
    std::string errors;
    EXPECT_EQ(runProgram(args, scratch, &output, &errors), c.expected)
        << c.name << "\n" << output << errors;
    // One line: the result on standard output, or the reason on standard error.
    const std::string& said = c.expected == 0 ? output : errors;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << c.name << "\n" << said;
    EXPECT_EQ(said.back(), '\n') << c.name;
  }
}

TEST_F(ClientProgramTest, AcquirePrintsTheArgumentsOfRenew) {
  for (const char* protocol : {"1", "2"}) {
    changeState([](Data& state) { state.leases.clear(); });
    platform::setTestClock(now);
    std::string output;
    ASSERT_EQ(runProgram(line("acquire", {"--token-id", "T1", "--protocol", protocol}), scratch,
                         &output),
              0)
        << protocol;
    const std::vector<std::string> words = wordsOf(output);
    ASSERT_EQ(words.size(), 6u) << output;
    EXPECT_EQ(words[1], protocol);
    EXPECT_EQ(leaseOf("T1").expiresAt, now + 7200) << protocol;

    platform::setTestClock(now + 60);
    EXPECT_EQ(runProgram(line("renew", words), scratch, &output), 0) << protocol;
    EXPECT_EQ(leaseOf("T1").expiresAt, now + 60 + 900) << protocol;
  }
}

TEST_F(ClientProgramTest, ProbeAndItsExitCodes) {
  EXPECT_EQ(runProgram(line("probe", {}), scratch), 0);
  EXPECT_EQ(runProgram({"probe", "--server", testing::stoppedServer().url}, scratch), 69);
}

// The command reports that it runs, then waits for the test to move the server's clock
// and let it go on, lives through a few renewal periods, and ends with code 7.
constexpr char heldCommand[] =
    "touch \"$1/started\"; i=0; while [ ! -e \"$1/go\" ] && [ $i -lt 400 ]; do sleep 0.05; "
    "i=$((i+1)); done; sleep 2.5; exit 7";

TEST_F(ClientProgramTest, ExecHoldsTheTokenWhileTheCommandRuns) {
  RunningProgram program(
      line("exec", {"--token-id", "EXEC1", "--renew-every", "1", "--", "sh", "-c", heldCommand,
                    "sh", scratch.path()}),
      scratch);
  ASSERT_TRUE(waitForFile(scratch.file("started"))) << program.errors();
  const std::string page = rawExchange(port, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(page.find("EXEC1"), std::string::npos) << page;

  // Renewals made after this extend the lease from the new time.
  platform::setTestClock(now + 100);
  std::ofstream(scratch.file("go")).put('\n');
  EXPECT_EQ(program.wait(), 7) << program.errors();
  EXPECT_EQ(leaseOf("EXEC1").expiresAt, now + 100 + 900);
}

TEST_F(ClientProgramTest, ExecEndsWithItsCommand) {
  const struct {
    const char* name;
    bool poolFull;
    std::vector<std::string> command;
    int expected;
  } cases[] = {
      {"exit code", false, {"sh", "-c", "exit 7"}, 7},
      {"success", false, {"true"}, 0},
      {"killed by a signal", false, {"sh", "-c", "kill -KILL $$"}, 128 + 9},
      {"no such command", false, {"vorn-client-test-no-such-command"}, 127},
      {"no token free", true, {"sh", "-c", "touch \"$0/ran\"", scratch.path()}, 75},
  };
  for (const auto& c : cases) {
    changeState([](Data& state) { state.leases.clear(); });
    if (c.poolFull) fillPool();
    std::vector<std::string> args = line("exec", {"--token-id", "EXEC2", "--"});
    args.insert(args.end(), c.command.begin(), c.command.end());
    std::string errors;
    EXPECT_EQ(runProgram(args, scratch, nullptr, &errors), c.expected) << c.name << "\n" << errors;
  }
  EXPECT_EQ(fileText(scratch.file("ran")), "") << "the command ran without a token";
}

TEST_F(ClientProgramTest, ExecPassesInterruptionsToTheCommand) {
  const struct {
    const char* name;
    int signal;
    const char* trapped;
  } cases[] = {
      {"Ctrl+C", SIGINT, "INT"},
      {"termination", SIGTERM, "TERM"},
  };
  for (const auto& c : cases) {
    ScratchFolder folder;
    // Exits 9 on the signal, or 3 when it never comes.
    const std::string command = std::string("trap 'exit 9' ") + c.trapped +
                                "; touch \"$1/started\"; i=0; while [ $i -lt 400 ]; do "
                                "sleep 0.05; i=$((i+1)); done; exit 3";
    RunningProgram program(line("exec", {"--token-id", "EXEC3", "--", "sh", "-c", command, "sh",
                                         folder.path()}),
                           folder);
    ASSERT_TRUE(waitForFile(folder.file("started"))) << c.name << "\n" << program.errors();
    EXPECT_TRUE(program.sendSignal(c.signal)) << c.name;
    EXPECT_EQ(program.wait(), 9) << c.name << "\n" << program.errors();
  }
}

TEST_F(ClientProgramTest, ExecWaitsForATokenToComeFree) {
  fillPool();
  RunningProgram program(
      line("exec", {"--token-id", "MINE", "--wait", "60", "--", "sh", "-c", "exit 0"}), scratch);
  // Told while it waits (not on a terminal: a plain line).
  ASSERT_TRUE(waitForFile(scratch.file("stderr"), "waiting up to 60 s")) << program.errors();
  EXPECT_EQ(leases().size(), 1u);

  // The other lease runs out; the next try gets the token.
  platform::setTestClock(now + 901);
  EXPECT_EQ(program.wait(), 0) << program.errors();
  EXPECT_EQ(leaseOf("MINE").tokenId, "MINE");
}

TEST_F(ClientProgramTest, WaitEndsWithNoTokenFree) {
  fillPool();
  EXPECT_EQ(runProgram(line("acquire", {"--token-id", "MINE", "--wait", "1"}), scratch), 75);
}

}  // namespace
}  // namespace vorn::client
