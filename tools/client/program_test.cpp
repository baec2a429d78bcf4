// The vorn-client program, run as built, against a real token server in this process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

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
#include "tools/client/older_server.h"

#ifndef VORN_CLIENT_PROGRAM
#error "VORN_CLIENT_PROGRAM names the built vorn-client"
#endif
#ifndef VORN_CLIENT_SIGNAL_RECORDER
#error "VORN_CLIENT_SIGNAL_RECORDER names the built vorn_client_signal_recorder"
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

// --server with a list: the program moves past a stopped server to the running one,
// stops at the first answer, and runs nothing when an address of the list is bad.
TEST_F(ClientProgramTest, ServerListsOnTheCommandLine) {
  testing::ScriptedServer full;
  full.answerWith(testing::okReply("NOTOKEN"));
  const std::string stopped = testing::stoppedServer().url;
  const struct {
    const char* name;
    std::string command;
    std::string before;  // the addresses listed before the running server's
    std::string after;   // and after it
    int expected;
    bool granted;  // whether the running server lends a token afterwards
  } cases[] = {
      {"acquire past a stopped server", "acquire", stopped + ",", "", 0, true},
      {"acquire stops at no token free", "acquire", full.server().url + ",", "", 75, false},
      {"acquire with an address that is not HTTP", "acquire", "", ",https://127.0.0.1:1", 64,
       false},
      {"probe past a stopped server", "probe", stopped + ",", "", 0, false},
  };
  for (const auto& c : cases) {
    restartServer();
    std::vector<std::string> args = {c.command, "--server", c.before + server().url + c.after};
    if (c.command == "acquire") args.insert(args.end(), {"--token-id", "T1"});
    const ProgramRun run = runClient(args);
    EXPECT_EQ(run.exitCode, c.expected) << c.name << "\n" << run.output << run.errors;
    if (c.command == "probe") {
      // The server that answered, not the list.
      EXPECT_EQ(run.output, "the server at " + server().url + " answers\n") << c.name;
    }
    EXPECT_EQ(leases().size(), c.granted ? 1u : 0u) << c.name;
  }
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

// Exec renews a grant before its command starts: from then on the lease ends at most
// 900 seconds after vorn-client stops renewing it, whatever becomes of the return.
// Shown through a server too old to take tokens back, where a lease can only run out.
TEST_F(ClientProgramTest, ExecRenewsTheGrantBeforeTheCommandStarts) {
  testing::OlderServer older;
  const struct {
    const char* name;
    std::vector<std::string> command;
    int expected;
  } cases[] = {
      {"no such command", {"vorn-client-test-no-such-command"}, 127},
      {"a command that ends at once", {"true"}, 0},
  };
  for (const auto& c : cases) {
    restartServer();
    older.passTo(port);
    std::vector<std::string> args = {"exec", "--server", older.server().url, "--token-id",
                                     "EXEC5", "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const ProgramRun run = runClient(args);
    EXPECT_EQ(run.exitCode, c.expected) << c.name << "\n" << run.errors;
    EXPECT_EQ(leaseOf("EXEC5").expiresAt, now + 900) << c.name;
  }
}

// Killed as its command starts, vorn-client can return nothing; the lease it leaves
// was renewed before the command started. (The command kills it first thing.)
TEST_F(ClientProgramTest, ExecKilledLeavesARenewedLease) {
  SpawnedProgram::Launch launch = client(line(
      "exec", {"--token-id", "EXEC6", "--", "sh", "-c",
               "kill -KILL $PPID; echo command started; read end"}));
  launch.ownProcessGroup = true;  // never the terminal's foreground, were the test run at one
  SpawnedProgram program(launch);
  ASSERT_TRUE(program.readUntil(commandStarted, patience)) << program.output();
  program.closeInput();  // the command, left behind, ends with its input
  EXPECT_EQ(program.waitForExit(patience), 128 + SIGKILL) << program.output();
  EXPECT_EQ(leaseOf("EXEC6").expiresAt, now + 900);
}

// A grant code that does not fit the date the user named: the token is handed back
// before vorn-client says so, and from a server too old to take it back it returns to
// the pool within 900 seconds, not two hours.
TEST_F(ClientProgramTest, AGrantWhoseCodeDoesNotFitIsHandedBack) {
  testing::OlderServer older;
  for (const char* command : {"acquire", "exec"}) {
    restartServer();
    older.passTo(port);
    // The server has no date setting: day 0 is 1970-01-01.
    std::vector<std::string> args = {command, "--server", older.server().url, "--token-id",
                                     "DAY", "--server-date", "2026-12-31"};
    if (std::string(command) == "exec") args.insert(args.end(), {"--", "true"});
    const ProgramRun run = runClient(args);
    EXPECT_EQ(run.exitCode, 76) << command << "\n" << run.errors;
    EXPECT_NE(run.errors.find("the token returns to the pool within 900 s"), std::string::npos)
        << command << "\n" << run.errors;
    EXPECT_EQ(leaseOf("DAY").expiresAt, now + 900) << command;
  }
}

// A signal reaches the command once, whether vorn-client alone or its whole process
// group is signalled: the command runs in a group of its own, so only vorn-client gets
// the signal and passes it on. The recorder names the sender of every signal it gets:
// vorn-client each time, never the test.
TEST_F(ClientProgramTest, ExecPassesEachSignalOnce) {
  const struct {
    const char* name;
    int signal;
    const char* recorded;
    bool wholeGroup;
  } cases[] = {
      {"termination of vorn-client", SIGTERM, "TERM", false},
      {"termination of its process group", SIGTERM, "TERM", true},
      {"interruption of vorn-client", SIGINT, "INT", false},
      {"interruption of its process group", SIGINT, "INT", true},
  };
  for (const auto& c : cases) {
    SpawnedProgram::Launch launch = client(
        line("exec", {"--token-id", "EXEC7", "--", VORN_CLIENT_SIGNAL_RECORDER}));
    launch.ownProcessGroup = true;  // a group to signal that the test is not in
    SpawnedProgram program(launch);
    ASSERT_TRUE(program.readUntil("recording", patience)) << c.name << "\n" << program.output();
    ASSERT_EQ(::kill(c.wholeGroup ? -program.pid() : program.pid(), c.signal), 0) << c.name;
    const std::string record = std::string(c.recorded) + " from ";
    EXPECT_TRUE(program.readUntil(record, patience)) << c.name << "\n" << program.output();
    // The recorder ends with its input, and vorn-client with it.
    program.closeInput();
    EXPECT_EQ(program.waitForExit(patience), 0) << c.name << "\n" << program.output();

    std::vector<std::string> records;
    std::istringstream lines(program.output());
    for (std::string text; std::getline(lines, text);) {
      if (text.rfind("INT from ", 0) == 0 || text.rfind("TERM from ", 0) == 0) {
        records.push_back(text);
      }
    }
    EXPECT_EQ(records, std::vector<std::string>{record + std::to_string(program.pid())})
        << c.name << "\n" << program.output();
    EXPECT_TRUE(leases().empty()) << c.name << ": the token was returned";
  }
}

// The far side of a terminal, as a terminal emulator holds it: the test types on it and
// reads what the programs of its session write.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) return;
    const char* name = nullptr;
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        (name = ::ptsname(master_)) == nullptr) {
      ::close(master_);
      master_ = -1;
      return;
    }
    terminalName_ = name;
  }
  ~PseudoTerminal() {
    if (master_ >= 0) ::close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool isOpen() const { return master_ >= 0; }
  // The terminal's own side, for the session to open.
  const std::string& terminalName() const { return terminalName_; }

  bool type(const std::string& keys) {
    return ::write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  }

  // As SpawnedProgram::readUntil: `text` after what the previous call found.
  bool readUntil(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::size_t found = output_.find(text, searchFrom_);
      if (found != std::string::npos) {
        searchFrom_ = found + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd readable{master_, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) return false;  // every program of the session closed the terminal
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  const std::string& output() const { return output_; }

 private:
  int master_ = -1;
  std::string terminalName_;
  std::string output_;
  std::size_t searchFrom_ = 0;
};

// At a terminal, the command is the terminal's foreground job while it runs: it may
// read the terminal, Ctrl+C reaches it alone and once (the kernel sends it), Ctrl+Z
// stops it and vorn-client with it so that a job-control shell sees the job stop and
// can continue it, and once it ends the terminal goes back to vorn-client's group.
TEST_F(ClientProgramTest, ExecGivesItsCommandTheTerminal) {
  const struct {
    const char* name;
    bool jobControl;  // whether the shell runs vorn-client as a job of its own
  } cases[] = {
      {"shell without job control", false},
      {"shell with job control", true},
  };
  for (const auto& c : cases) {
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.isOpen()) << c.name;
    // A session of its own on the terminal, as a login gives one: a shell runs
    // vorn-client, and after it the recorder, which says whether the terminal is back.
    const std::string script =
        std::string(c.jobControl ? "set -m\n" : "") +
        "\"$1\" exec --server \"$2\" --token-id TTY -- \"$3\"\n"
        "echo \"vorn-client returned $?\"\n" +
        (c.jobControl ? "fg >/dev/null\necho \"vorn-client returned $?\"\n" : "") +
        "\"$3\" --place\n";
    SpawnedProgram session(SpawnedProgram::Launch(
        "/bin/sh", {"-c", "exec setsid --ctty bash -c \"$2\" bash \"$3\" \"$4\" \"$5\" "
                          "<\"$1\" >\"$1\" 2>&1",
                    "sh", terminal.terminalName(), script, VORN_CLIENT_PROGRAM, server().url,
                    VORN_CLIENT_SIGNAL_RECORDER}));
    ASSERT_TRUE(session.started()) << c.name;
    ASSERT_TRUE(terminal.readUntil("recording, foreground", patience))
        << c.name << "\n" << terminal.output();

    ASSERT_TRUE(terminal.type("\x03")) << c.name;  // Ctrl+C
    EXPECT_TRUE(terminal.readUntil("INT from 0", patience)) << c.name << "\n" << terminal.output();
    if (c.jobControl) {
      ASSERT_TRUE(terminal.type("\x1a")) << c.name;  // Ctrl+Z
      EXPECT_TRUE(terminal.readUntil("vorn-client returned 148", patience))
          << c.name << ": the job stopped\n" << terminal.output();
      // The shell's fg continues vorn-client, which continues the command.
      EXPECT_TRUE(terminal.readUntil("CONT from ", patience))
          << c.name << "\n" << terminal.output();
      EXPECT_TRUE(terminal.readUntil("foreground", patience))
          << c.name << "\n" << terminal.output();
    }
    ASSERT_TRUE(terminal.type("\x04")) << c.name;  // Ctrl+D: the recorder's input ends
    EXPECT_TRUE(terminal.readUntil("vorn-client returned 0", patience))
        << c.name << "\n" << terminal.output();
    EXPECT_TRUE(terminal.readUntil("foreground", patience))
        << c.name << ": the terminal came back\n" << terminal.output();
    EXPECT_EQ(session.waitForExit(patience), 0) << c.name << "\n" << terminal.output();

    const std::string& seen = terminal.output();
    std::size_t interruptions = 0;
    for (std::size_t at = seen.find("INT from "); at != std::string::npos;
         at = seen.find("INT from ", at + 1)) {
      ++interruptions;
    }
    EXPECT_EQ(interruptions, 1u) << c.name << "\n" << seen;
    EXPECT_TRUE(leases().empty()) << c.name << ": the token was returned";
  }
}

TEST_F(ClientProgramTest, WaitEndsWithNoTokenFree) {
  fillPool();
  EXPECT_EQ(runClient(line("acquire", {"--token-id", "MINE", "--wait", "1"})).exitCode, 75);
}

}  // namespace
}  // namespace vorn::client
