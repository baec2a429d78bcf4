// The vorn-client program, run as built, against a real token server in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tests/support/raw_http.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/scripted_server.h"
#include "tests/support/server_fixture.h"
#include "tests/support/spawned_program.h"

#ifndef VORN_CLIENT_PROGRAM
#error "VORN_CLIENT_PROGRAM names the built vorn-client"
#endif

namespace vorn::client {
namespace {

using namespace std::chrono_literals;
using testing::ServerFixture;

// The bound of every wait for the program: generous, as a loaded machine may be slow to
// start one, and a passing test never waits for it to run out.
constexpr auto patience = 30s;

// What the commands that vorn-client exec runs here write once they run.
constexpr char commandStarted[] = "command started\n";

SpawnedProgram::Launch client(const std::vector<std::string>& args) {
  return SpawnedProgram::Launch(VORN_CLIENT_PROGRAM, args);
}

ProgramRun runClient(const std::vector<std::string>& args) {
  return runToEnd(client(args), patience);
}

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
    restartServer([](TestState& state) {
      state.data.tokenCount = 1;
      state.hold(TokenLease(4, 2, 0, "OTHER", "ann", "127.0.0.1", now, now + 900, "", ""));
    });
  }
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
    restartServer([&](TestState& state) {
      state.data.requiredAppVersion = c.requiredVersion;
      if (c.poolFull) {
        state.data.tokenCount = 1;
        state.hold(TokenLease(4, 2, 0, "OTHER", "ann", "127.0.0.1", now, now + 900, "", ""));
      }
    });
    std::vector<std::string> args = {"acquire", "--server"};
    args.push_back(c.where == Where::running   ? server().url
                   : c.where == Where::stopped ? testing::stoppedServer().url
                                               : scripted.server().url);
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = runClient(args);
    EXPECT_EQ(run.exitCode, c.expected) << c.name << "\n" << run.output << run.errors;
    // One line: the result on standard output, or the reason on standard error.
    const std::string& said = c.expected == 0 ? run.output : run.errors;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << c.name << "\n" << said;
    EXPECT_EQ(said.back(), '\n') << c.name;
  }
}

TEST_F(ClientProgramTest, AcquirePrintsTheArgumentsOfRenewAndRelease) {
  for (const char* protocol : {"1", "2"}) {
    restartServer();
    platform::setTestClock(now);
    const ProgramRun acquired = runClient(line("acquire", {"--token-id", "T1", "--protocol", protocol}));
    ASSERT_EQ(acquired.exitCode, 0) << protocol << "\n" << acquired.errors;
    const std::vector<std::string> words = wordsOf(acquired.output);
    ASSERT_EQ(words.size(), 6u) << acquired.output;
    EXPECT_EQ(words[1], protocol);
    EXPECT_EQ(leaseOf("T1").expiresAt, now + 7200) << protocol;

    platform::setTestClock(now + 60);
    EXPECT_EQ(runClient(line("renew", words)).exitCode, 0) << protocol;
    EXPECT_EQ(leaseOf("T1").expiresAt, now + 60 + 900) << protocol;

    const ProgramRun released = runClient(line("release", words));
    EXPECT_EQ(released.exitCode, 0) << protocol << "\n" << released.errors;
    EXPECT_EQ(released.output, "return acknowledged\n") << protocol;
    EXPECT_TRUE(leases().empty()) << protocol;
  }
}

TEST_F(ClientProgramTest, ReleaseAndItsExitCodes) {
  const ProgramRun acquired = runClient(line("acquire", {"--token-id", "T1"}));
  ASSERT_EQ(acquired.exitCode, 0) << acquired.errors;
  const std::vector<std::string> grant = wordsOf(acquired.output);
  testing::ScriptedServer scripted;
  enum class Where { running, stopped, scripted };
  const struct {
    const char* name;
    Where where;
    std::string scriptedBytes;
    std::vector<std::string> args;  // after --server
    int expected;
    const char* said;  // the line on standard output when it succeeds
    bool leaseLeft;    // whether the running server still lends the token afterwards
  } cases[] = {
      {"server too old to take tokens back", Where::scripted, "", grant, 0,
       "the server does not take tokens back; the token returns to the pool when its lease "
       "runs out\n",
       true},
      {"server stopped", Where::stopped, "", grant, 69, "", true},
      {"a reply that is no acknowledgement", Where::scripted, testing::okReply("NOTOKEN"), grant,
       76, "", true},
      {"no grant", Where::running, "", {"--token-id", "T1"}, 64, "", true},
      {"not a grant", Where::running, "", {"--token-id", "T1", "--grant", "PlKh"}, 64, "", true},
      {"an option of acquire", Where::running, "", {"--token-id", "T1", "--login", "ann"}, 64, "",
       true},
      {"returned", Where::running, "", grant, 0, "return acknowledged\n", false},
      {"returned again: still acknowledged", Where::running, "", grant, 0,
       "return acknowledged\n", false},
  };
  for (const auto& c : cases) {
    scripted.answerWith(c.scriptedBytes);
    std::vector<std::string> args = {"release", "--server"};
    args.push_back(c.where == Where::running   ? server().url
                   : c.where == Where::stopped ? testing::stoppedServer().url
                                               : scripted.server().url);
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = runClient(args);
    EXPECT_EQ(run.exitCode, c.expected) << c.name << "\n" << run.output << run.errors;
    if (c.expected == 0) {
      EXPECT_EQ(run.output, c.said) << c.name;
    } else {
      EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << c.name << "\n"
                                                                          << run.errors;
    }
    EXPECT_EQ(leases().size(), c.leaseLeft ? 1u : 0u) << c.name;
  }
}

TEST_F(ClientProgramTest, ProbeAndItsExitCodes) {
  EXPECT_EQ(runClient(line("probe", {})).exitCode, 0);
  EXPECT_EQ(runClient({"probe", "--server", testing::stoppedServer().url}).exitCode, 69);
}

// The command says that it runs, then waits for the test to move the server's clock
// and let it go on (a line on the input it shares with vorn-client), lives through a
// few renewal periods, and waits for the test's word to end with code 7.
constexpr char heldCommand[] = "echo command started; read go; read end; exit 7";

TEST_F(ClientProgramTest, ExecHoldsTheTokenWhileTheCommandRunsAndThenReturnsIt) {
  SpawnedProgram program(client(
      line("exec", {"--token-id", "EXEC1", "--renew-every", "1", "--", "sh", "-c", heldCommand})));
  ASSERT_TRUE(program.readUntil(commandStarted, patience)) << program.output();
  const std::string page = rawExchange(port, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(page.find("EXEC1"), std::string::npos) << page;

  // Renewals made after this extend the lease from the new time.
  platform::setTestClock(now + 100);
  ASSERT_TRUE(program.writeInput("go\n"));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (leaseOf("EXEC1").expiresAt != now + 100 + 900 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(leaseOf("EXEC1").expiresAt, now + 100 + 900);

  ASSERT_TRUE(program.writeInput("end\n"));
  EXPECT_EQ(program.waitForExit(patience), 7) << program.output();
  EXPECT_TRUE(leases().empty()) << "the token was returned when the command ended";
}

TEST_F(ClientProgramTest, ExecEndsWithItsCommand) {
  ScratchFolder scratch;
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
    restartServer();
    if (c.poolFull) fillPool();
    std::vector<std::string> args = line("exec", {"--token-id", "EXEC2", "--"});
    args.insert(args.end(), c.command.begin(), c.command.end());
    const ProgramRun run = runClient(args);
    EXPECT_EQ(run.exitCode, c.expected) << c.name << "\n" << run.errors;
    // However the command ended, a token it was given is back in the pool.
    EXPECT_EQ(state->table().counters().returns, c.poolFull ? 0u : 1u) << c.name;
    EXPECT_EQ(leases().size(), c.poolFull ? 1u : 0u) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(scratch.file("ran"))) << "the command ran without a token";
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
    // Exits 9 on the signal, or 3 when it never comes.
    const std::string command = std::string("trap 'exit 9' ") + c.trapped +
                                "; echo command started; i=0; while [ $i -lt 400 ]; do "
                                "sleep 0.05; i=$((i+1)); done; exit 3";
    SpawnedProgram program(client(line("exec", {"--token-id", "EXEC3", "--", "sh", "-c", command})));
    ASSERT_TRUE(program.readUntil(commandStarted, patience)) << c.name << "\n" << program.output();
    EXPECT_TRUE(program.sendSignal(c.signal)) << c.name;
    EXPECT_EQ(program.waitForExit(patience), 9) << c.name << "\n" << program.output();
    EXPECT_TRUE(leases().empty()) << c.name << ": the token was returned";
  }
}

TEST_F(ClientProgramTest, ExecWaitsForATokenToComeFree) {
  fillPool();
  SpawnedProgram program(
      client(line("exec", {"--token-id", "MINE", "--wait", "60", "--", "sh", "-c", "exit 0"})));
  // Told while it waits (not on a terminal: a plain line).
  ASSERT_TRUE(program.readUntil("waiting up to 60 s", patience)) << program.output();
  EXPECT_EQ(leases().size(), 1u);

  // The other lease runs out; the next try gets the token, which the command's end
  // hands back.
  platform::setTestClock(now + 901);
  EXPECT_EQ(program.waitForExit(patience), 0) << program.output();
  const TableCounters counters = state->table().counters();
  EXPECT_EQ(counters.grants, 1u);
  EXPECT_EQ(counters.returns, 1u);
  EXPECT_TRUE(leases().empty());
}

TEST_F(ClientProgramTest, WaitEndsWithNoTokenFree) {
  fillPool();
  EXPECT_EQ(runClient(line("acquire", {"--token-id", "MINE", "--wait", "1"})).exitCode, 75);
}

}  // namespace
}  // namespace vorn::client
