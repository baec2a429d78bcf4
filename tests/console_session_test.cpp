// The console run mode as an operator meets it: the real server program, started with
// a state directory of its own, its input and output pipes instead of a terminal (so
// no colour sequences). That state directory keeps the servers a test starts apart
// from every other server on the computer: only servers on one state directory turn
// each other away. Every server a test starts has ended when the test ends.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/fixed_texts.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "tests/support/fault_store.h"
#include "state/profile.h"
#include "tests/support/free_port.h"
#include "tests/support/marker_holder.h"
#include "tests/support/port_holder.h"
#include "tests/support/raw_http.h"
#include "tests/support/spawned_program.h"
#include "tests/support/temp_state.h"
#include "http/response_builder.h"
#include "http/server_start.h"
#include "log/visible_text.h"
#include "output/formatter.h"
#include "output/start_screen.h"

namespace {

using namespace std::chrono_literals;

// The bound of every wait for the server: generous, as a loaded machine may be slow to
// start a program, and a passing test never waits for it to run out.
constexpr auto patience = 10s;

// The menu's answers, which the console writes as they stand.
constexpr char uninstalledText[] = " succeded.";
constexpr char unknownCommandText[] = " unknown command";

constexpr char loopback[] = "127.0.0.1";

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::string recordFor(int port, const std::string& address) {
  return "5|0|" + std::to_string(port) + "|0||" + address;
}

// The start screen's line with the status page's address.
std::string statusLine(const std::string& host, int port) {
  return std::string(" ") + statusPageLabel + "http://" + host + ":" + std::to_string(port);
}

std::string httpGet(int port, const std::string& target) {
  return rawExchange(port, "GET " + target + " HTTP/1.0\r\n\r\n");
}

std::string bodyOf(const std::string& reply) {
  const std::size_t headEnd = reply.find("\r\n\r\n");
  return headEnd == std::string::npos ? std::string() : reply.substr(headEnd + 4);
}

std::string probeAnswer(int port) { return bodyOf(httpGet(port, vorn::profile().probePath())); }

class ConsoleSessionTest : public ::testing::Test {
 protected:
  // The record's name as the server forms it.
  static std::string recordName() {
    FaultStore unused;
    return Data(storeBaseName, "", unused).storeName;
  }

  void storeRecord(const std::string& bytes) { state.writeRecordBytes(recordName(), bytes); }
  std::string storedRecord() const { return state.recordBytes(recordName()); }
  void removeRecord() const { ::unlink((state.path() + "/" + recordName() + ".record").c_str()); }

  static std::unique_ptr<SpawnedProgram> startConsole() {
    auto server = std::make_unique<SpawnedProgram>(SpawnedProgram::Launch(VORN_SERVER_PATH));
    EXPECT_TRUE(server->started()) << VORN_SERVER_PATH;
    return server;
  }

  // Reads on to the command menu's prompt after the start screen that shows `host`
  // and `port`.
  static ::testing::AssertionResult reachMenu(SpawnedProgram& server, const std::string& host,
                                              int port) {
    for (const std::string& text : {statusLine(host, port), std::string(commandsHeaderText),
                                    std::string(promptMarkerText)}) {
      if (!server.readUntil(text, patience)) {
        return ::testing::AssertionFailure()
               << "no \"" << text << "\" in the output:\n" << server.output();
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Uninstalls with `command` and checks that the server ended and took its record.
  void expectUninstalledBy(SpawnedProgram& server, const std::string& command) {
    ASSERT_TRUE(server.writeInput(command + "\n"));
    EXPECT_TRUE(server.readUntil(uninstalledText, patience)) << server.output();
    EXPECT_EQ(server.waitForExit(patience), 0) << server.output();
    EXPECT_EQ(storedRecord(), "");
  }

  // Checks that the stored record still loads and holds `port` and `address`.
  static void expectStoredSettings(int port, const std::string& address) {
    const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
    Data stored(storeBaseName, "", *store);
    EXPECT_TRUE(stored.recordLoaded());
    EXPECT_EQ(stored.port, port);
    EXPECT_EQ(stored.listenAddress, address);
  }

  TempStateDirectory state;
};

TEST_F(ConsoleSessionTest, StoredSettingsServeAtOnceUntilUninstalled) {
  struct Case {
    const char* name;
    std::vector<std::string> unknownCommands;
    const char* uninstall;
  };
  const Case cases[] = {
      {"lower-case command", {}, "uninstall"},
      {"upper-case command after near misses", {"uninstall ", " uninstall", "uninstal"}, "UNINSTALL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = freePort();
    ASSERT_GT(port, 0);
    storeRecord(recordFor(port, loopback));
    auto server = startConsole();
    ASSERT_TRUE(reachMenu(*server, loopback, port));
    EXPECT_EQ(server->output().find(portPromptText), std::string::npos) << server->output();
    EXPECT_EQ(server->output().find(addressPromptText), std::string::npos) << server->output();

    const std::string page = httpGet(port, "/");
    EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << page;
    EXPECT_NE(page.find(footerCaption), std::string::npos) << page;

    for (const std::string& command : c.unknownCommands) {
      ASSERT_TRUE(server->writeInput(command + "\n"));
      EXPECT_TRUE(server->readUntil(unknownCommandText, patience))
          << '"' << command << "\"\n" << server->output();
      EXPECT_TRUE(server->readUntil(commandsHeaderText, patience))
          << '"' << command << "\"\n" << server->output();
      EXPECT_TRUE(server->readUntil(promptMarkerText, patience))
          << '"' << command << "\"\n" << server->output();
    }
    EXPECT_EQ(countOf(server->output(), unknownCommandText), c.unknownCommands.size())
        << server->output();
    // The server still serves after the commands it did not know.
    EXPECT_EQ(probeAnswer(port), ackText);
    expectUninstalledBy(*server, c.uninstall);
  }
}

TEST_F(ConsoleSessionTest, PortEntriesAreCheckedUntilOneIsUsable) {
  struct Rejected {
    std::string entry;
    const char* reply;
  };
  struct Case {
    const char* name;
    std::vector<Rejected> rejected;
    // The accepted entry is the port with these around it.
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"blocked, too large and not a number, then the port after a blank",
       {{"21", portBlockedText}, {"70000", portRangeText}, {"abc", portRangeText}},
       " ",
       ""},
      {"range ends, then the port followed by letters",
       {{"0", portRangeText}, {"65536", portRangeText}},
       "",
       "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = freePort();
    ASSERT_GT(port, 0);
    auto server = startConsole();
    for (const Rejected& r : c.rejected) {
      ASSERT_TRUE(server->readUntil(portPromptText, patience)) << r.entry << '\n' << server->output();
      ASSERT_TRUE(server->readUntil(promptMarkerText, patience)) << r.entry << '\n' << server->output();
      ASSERT_TRUE(server->writeInput(r.entry + "\n"));
      EXPECT_TRUE(server->readUntil(r.reply, patience)) << r.entry << '\n' << server->output();
    }
    ASSERT_TRUE(server->readUntil(portPromptText, patience)) << server->output();
    ASSERT_TRUE(server->writeInput(c.before + std::to_string(port) + c.after + "\n"));
    ASSERT_TRUE(server->readUntil(addressPromptText, patience)) << server->output();
    ASSERT_TRUE(server->writeInput(std::string(loopback) + "\n"));
    ASSERT_TRUE(reachMenu(*server, loopback, port));

    // Each entry drew one answer and one prompt: nothing was taken twice or skipped.
    EXPECT_EQ(countOf(server->output(), portPromptText), c.rejected.size() + 1) << server->output();
    for (const char* reply : {portBlockedText, portRangeText}) {
      std::size_t expected = 0;
      for (const Rejected& r : c.rejected) expected += r.reply == reply ? 1 : 0;
      EXPECT_EQ(countOf(server->output(), reply), expected) << reply << '\n' << server->output();
    }
    expectStoredSettings(port, loopback);
    EXPECT_EQ(probeAnswer(port), ackText);
    expectUninstalledBy(*server, uninstallCommand);
  }
}

TEST_F(ConsoleSessionTest, AddressEntriesAreCheckedUntilOneIsUsable) {
  struct Case {
    const char* name;
    std::vector<std::string> rejected;
    std::string accepted;
    std::string stored;
    std::string shownHost;
  };
  const Case cases[] = {
      {"other address forms, then a dotted address", {"::1", "localhost", anyAddressText}, loopback,
       loopback, loopback},
      {"an empty line for all interfaces", {}, "", anyAddressText, "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = freePort();
    ASSERT_GT(port, 0);
    // The port is settled; only the address is missing.
    storeRecord(recordFor(port, ""));
    auto server = startConsole();
    for (const std::string& entry : c.rejected) {
      ASSERT_TRUE(server->readUntil(addressPromptText, patience)) << entry << '\n' << server->output();
      ASSERT_TRUE(server->readUntil(promptMarkerText, patience)) << entry << '\n' << server->output();
      ASSERT_TRUE(server->writeInput(entry + "\n"));
      EXPECT_TRUE(server->readUntil(addressInvalidText, patience)) << entry << '\n' << server->output();
    }
    ASSERT_TRUE(server->readUntil(addressPromptText, patience)) << server->output();
    ASSERT_TRUE(server->writeInput(c.accepted + "\n"));
    ASSERT_TRUE(reachMenu(*server, c.shownHost, port));

    EXPECT_EQ(server->output().find(portPromptText), std::string::npos) << server->output();
    EXPECT_EQ(countOf(server->output(), addressPromptText), c.rejected.size() + 1)
        << server->output();
    EXPECT_EQ(countOf(server->output(), addressInvalidText), c.rejected.size()) << server->output();
    expectStoredSettings(port, c.stored);
    EXPECT_EQ(probeAnswer(port), ackText);
    expectUninstalledBy(*server, uninstallCommand);
  }
}

TEST_F(ConsoleSessionTest, PortHeldByAnotherProgramEndsTheSession) {
  struct Case {
    const char* name;
    // Where the other program listens, and the address stored for the server.
    const char* heldAddress;
    std::string storedAddress;
    std::vector<std::string> texts;
    bool portAndAddressDropped;
    int exitStatus;
  };
  const Case cases[] = {
      // The stored address answers already: found before anything is asked or changed.
      {"another program answers at the stored address", loopback, loopback, {addressInUseText},
       false, 10},
      // All interfaces are not probed, so only listening fails; the port and the
      // address are then dropped so that the next start asks for new ones, while the
      // pool and everything else stay.
      {"the port is taken on all interfaces", "0.0.0.0", anyAddressText,
       {startFailedText, startFailedTailText}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = freePort();
    ASSERT_GT(port, 0);
    PortHolder holder(c.heldAddress, port);
    ASSERT_TRUE(holder.listening());
    const std::string record = recordFor(port, c.storedAddress);
    storeRecord(record);

    auto server = startConsole();
    for (const std::string& text : c.texts) {
      EXPECT_TRUE(server->readUntil(text, patience)) << text << '\n' << server->output();
    }
    EXPECT_EQ(server->waitForExit(patience), c.exitStatus) << server->output();
    for (const char* text : {portPromptText, addressPromptText, commandsHeaderText}) {
      EXPECT_EQ(server->output().find(text), std::string::npos) << text << '\n' << server->output();
    }
    if (!c.portAndAddressDropped) {
      EXPECT_EQ(storedRecord(), record);
      continue;
    }
    const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
    const Data stored(storeBaseName, "", *store);
    EXPECT_TRUE(stored.recordLoaded());
    EXPECT_EQ(stored.tokenCount, 5);
    EXPECT_FALSE(stored.port >= 1 && stored.port <= 65535) << stored.port;
    EXPECT_FALSE(Data::isListenAddressValid(stored.listenAddress)) << stored.listenAddress;
  }
}

TEST_F(ConsoleSessionTest, SecondInstanceIsTurnedAwayWhileTheFirstServes) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  storeRecord(recordFor(port, loopback));
  auto first = startConsole();
  ASSERT_TRUE(reachMenu(*first, loopback, port));

  {
    auto second = startConsole();
    EXPECT_TRUE(second->readUntil(alreadyRunningText, patience)) << second->output();
    EXPECT_EQ(second->waitForExit(patience), 10) << second->output();
    EXPECT_EQ(second->output().find(portPromptText), std::string::npos) << second->output();
  }

  EXPECT_EQ(probeAnswer(port), ackText);
  expectStoredSettings(port, loopback);
  expectUninstalledBy(*first, uninstallCommand);
}

TEST_F(ConsoleSessionTest, AServerOnAnotherStateDirectoryDoesNotTurnTheConsoleAway) {
  const int firstPort = freePort();
  ASSERT_GT(firstPort, 0);
  storeRecord(recordFor(firstPort, loopback));
  auto first = startConsole();
  ASSERT_TRUE(reachMenu(*first, loopback, firstPort));

  {
    TempStateDirectory otherState;
    const int secondPort = freePort();
    ASSERT_GT(secondPort, 0);
    otherState.writeRecordBytes(recordName(), recordFor(secondPort, loopback));
    auto second = startConsole();
    ASSERT_TRUE(reachMenu(*second, loopback, secondPort));
    EXPECT_EQ(second->output().find(alreadyRunningText), std::string::npos) << second->output();
    EXPECT_EQ(probeAnswer(secondPort), ackText);
    ASSERT_TRUE(second->writeInput(std::string(uninstallCommand) + "\n"));
    EXPECT_EQ(second->waitForExit(patience), 0) << second->output();
    EXPECT_EQ(otherState.recordBytes(recordName()), "");
  }

  EXPECT_EQ(probeAnswer(firstPort), ackText);
  expectUninstalledBy(*first, uninstallCommand);
}

TEST_F(ConsoleSessionTest, InputEndingBeforeTheSettingsAreCompleteEndsTheSession) {
  struct Case {
    const char* name;
    bool portStored;
    std::vector<std::string> entries;
    const char* prompt;
    std::size_t prompts;
  };
  const Case cases[] = {
      {"at the first port prompt", false, {}, portPromptText, 1},
      {"after a rejected port", false, {"abc"}, portPromptText, 2},
      {"at the address prompt", true, {}, addressPromptText, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = freePort();
    ASSERT_GT(port, 0);
    if (c.portStored) {
      storeRecord(recordFor(port, ""));
    } else {
      removeRecord();
    }
    auto server = startConsole();
    for (const std::string& entry : c.entries) ASSERT_TRUE(server->writeInput(entry + "\n"));
    server->closeInput();
    EXPECT_TRUE(server->readUntil(inputEndedText, patience)) << server->output();
    EXPECT_EQ(server->waitForExit(patience), 1) << server->output();
    // Each prompt is shown once per entry read; an ended input is no endless answer.
    EXPECT_EQ(countOf(server->output(), c.prompt), c.prompts) << server->output();
    EXPECT_EQ(server->output().find(commandsHeaderText), std::string::npos) << server->output();
  }
}

TEST_F(ConsoleSessionTest, InputEndingInTheMenuServesUntilStopped) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  storeRecord(recordFor(port, loopback));
  auto server = startConsole();
  ASSERT_TRUE(reachMenu(*server, loopback, port));

  server->closeInput();
  // The menu's prompt is the last thing written before the server reads; the next line
  // comes only once it has seen the input end and is ready for the stop signal.
  ASSERT_TRUE(server->readUntil("\n", patience)) << server->output();
  EXPECT_EQ(probeAnswer(port), ackText);
  EXPECT_FALSE(server->waitForExit(0ms).has_value()) << server->output();

  ASSERT_TRUE(server->sendSignal(SIGTERM));
  EXPECT_EQ(server->waitForExit(patience), 0) << server->output();
  expectStoredSettings(port, loopback);
}

// A client's request path and login reach the console that the operator reads on a
// terminal, where ESC sequences would retitle the window, clear it or rewrite what it
// shows. They come out as visible text instead. (A failure shows the output escaped
// too, not to command the terminal of whoever reads it.)
TEST_F(ConsoleSessionTest, ClientTextCannotCommandTheOperatorsTerminal) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  storeRecord(recordFor(port, loopback));
  auto server = startConsole();
  ASSERT_TRUE(reachMenu(*server, loopback, port));

  // A protocol version the server does not speak: its warning names the whole path,
  // here with a window title, a screen clearing, C1's CSI in UTF-8 and a carriage
  // return, which would let the rest of the line overwrite the line's start.
  const std::string path = "/vorn/token?3&\x1B]0;owned\x07\x1B[2J\xC2\x9B" "2J\rforged";
  EXPECT_EQ(rawExchange(port, "GRANT " + path + " HTTP/1.0\r\n\r\n"), "");
  ASSERT_TRUE(server->readUntil("Unsupported protocol version or request method: "
                                "/vorn/token?3&\\x1B]0;owned\\x07\\x1B[2J\\xC2\\x9B2J\\x0Dforged\n",
                                patience))
      << vorn::visibleText(server->output());
  // A grant whose texts carry the same sequences, encoded as a client sends them; the
  // server decodes them before it uses them.
  const std::string sequences = "%1B%5D0%3Bowned%07%1B%5B2J";
  const std::string grant = "/vorn/token?2&token=" + sequences + "&login=" + sequences +
                            "&computer=" + sequences + "&version=" + sequences;
  EXPECT_NE(bodyOf(rawExchange(port, "GRANT " + grant + " HTTP/1.0\r\n\r\n")), "");
  ASSERT_TRUE(server->readUntil("Token requested", patience))
      << vorn::visibleText(server->output());

  expectUninstalledBy(*server, "uninstall");
  const std::string& output = server->output();
  EXPECT_EQ(output.find('\x1B'), std::string::npos) << vorn::visibleText(output);
  EXPECT_EQ(output.find('\x07'), std::string::npos) << vorn::visibleText(output);
  EXPECT_EQ(output.find('\r'), std::string::npos) << vorn::visibleText(output);
}

// Every start that fails ends the process with a status that says so, and tells why on
// standard error as well as on the console: a script, a supervisor or a container's log
// sees it. Failed system calls are named with the system's error, and the advice to run
// as root follows only a refusal for want of rights.
TEST_F(ConsoleSessionTest, FailingStartsExitNonZeroAndSayWhyOnStandardError) {
  const std::string record = state.path() + "/" + recordName() + ".record";
  struct Case {
    const char* name;
    // Prepares the state directory (and whatever else runs); returns what must outlive
    // the start.
    std::function<std::shared_ptr<void>(int port)> arrange;
    bool withInput;      // else the input ends at once
    bool unprivileged;   // started as a user who is not root
    int exitStatus;
    std::vector<std::string> errors;  // each in standard error (and on the console)
    bool rightsHint;
  };
  const Case cases[] = {
      {"another server runs on the state",
       [&](int port) -> std::shared_ptr<void> {
         storeRecord(recordFor(port, loopback));
         auto holder = std::make_shared<MarkerHolder>();
         EXPECT_TRUE(holder->claimed());
         return holder;
       },
       true, false, 10, {alreadyRunningText}, false},
      {"a server already answers at the stored address",
       [&](int port) -> std::shared_ptr<void> {
         storeRecord(recordFor(port, loopback));
         return std::make_shared<PortHolder>(loopback, port);
       },
       true, false, 10, {addressInUseText}, false},
      {"the port is taken on all interfaces",
       [&](int port) -> std::shared_ptr<void> {
         storeRecord(recordFor(port, anyAddressText));
         return std::make_shared<PortHolder>("0.0.0.0", port);
       },
       true, false, 1, {startFailedText, startFailedTailText}, false},
      {"the state cannot be written",
       [&](int port) -> std::shared_ptr<void> {
         storeRecord(recordFor(port, loopback));
         // A directory where the new record is written first.
         std::filesystem::create_directory(record + ".tmp");
         return nullptr;
       },
       true, false, 10,
       {std::string(saveFailedText) + ": unlink " + record + ".tmp: Is a directory (errno " +
        std::to_string(EISDIR) + ")"},
       false},
      {"the state may not be written by this user",
       [&](int port) -> std::shared_ptr<void> {
         storeRecord(recordFor(port, loopback));
         // Files that anyone may read, as an older version left them: the marker is
         // claimed, the state read, the save refused.
         const std::string lockFile = state.path() + "/" + recordName() + ".lock";
         std::ofstream{lockFile};
         for (const auto& file : std::filesystem::directory_iterator(state.path())) {
           ::chmod(file.path().c_str(), 0644);
         }
         ::chmod(state.path().c_str(), 0555);
         return nullptr;
       },
       true, true, 10,
       {std::string(saveFailedText) + ": open " + record + ".tmp: Permission denied (errno " +
        std::to_string(EACCES) + ")"},
       true},
      {"the state directory is closed to this user",
       [&](int) -> std::shared_ptr<void> {
         ::chmod(state.path().c_str(), 0);
         return nullptr;
       },
       true, true, 10,
       {std::string(instanceUnknownText) + ": open " + state.path() + "/" + recordName() +
        ".lock: Permission denied (errno " + std::to_string(EACCES) + ")"},
       true},
      {"the record cannot be read",
       [&](int) -> std::shared_ptr<void> {
         std::filesystem::create_directory(record);
         return nullptr;
       },
       true, false, 10,
       {std::string(stateUnreadableText) + ": open " + record +
        ": it is not a regular file, so it is left alone"},
       false},
      {"the input ends before the settings are complete",
       [&](int) -> std::shared_ptr<void> { return nullptr; },
       false, false, 1, {inputEndedText}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = freePort();
    ASSERT_GT(port, 0);
    std::filesystem::remove_all(record);
    std::filesystem::remove_all(record + ".tmp");
    const std::shared_ptr<void> held = c.arrange(port);

    SpawnedProgram::Launch launch(VORN_SERVER_PATH);
    launch.streams = SpawnedProgram::Streams::apart;
    launch.unprivileged = c.unprivileged;
    SpawnedProgram server(launch);
    ASSERT_TRUE(server.started());
    // Input that stays open until the end, as a terminal's does: only the case that
    // ends it waits for nothing else.
    if (!c.withInput) server.closeInput();
    EXPECT_EQ(server.waitForExit(patience), c.exitStatus) << server.output() << server.errors();
    ::chmod(state.path().c_str(), 0700);

    for (const std::string& error : c.errors) {
      EXPECT_NE(server.errors().find(error + "\n"), std::string::npos)
          << "no \"" << error << "\" on standard error:\n" << server.errors();
      EXPECT_NE(server.output().find(error + "\n"), std::string::npos)
          << "no \"" << error << "\" on the console:\n" << server.output();
    }
    EXPECT_EQ(server.errors().find(adminRightsHintText) != std::string::npos, c.rightsHint)
        << server.errors();
    EXPECT_EQ(server.output().find(commandsHeaderText), std::string::npos) << server.output();
  }
}

// Ctrl+C and a termination request stop the session wherever it is, with one line: a
// running server stops, saves and keeps its record (and the leases in it); a session
// still asking for its settings starts nothing.
TEST_F(ConsoleSessionTest, StopRequestsEndTheSessionWithOneLineAndKeepTheRecord) {
  struct Case {
    const char* name;
    int signal;
    bool serving;
  };
  const Case cases[] = {
      {"Ctrl+C in the menu", SIGINT, true},
      {"SIGTERM in the menu", SIGTERM, true},
      {"Ctrl+C at the port prompt", SIGINT, false},
      {"SIGTERM at the port prompt", SIGTERM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = freePort();
    ASSERT_GT(port, 0);
    // A lease that runs far into the future, which the stop must keep.
    const std::string lease = "4|1|HELD|3|ann|10.0.0.7|1797109200|4000000000|PC7|6.0";
    const std::string stored = c.serving
                                   ? "5|0|" + std::to_string(port) + "|1|" + lease + "||" + loopback
                                   : "5|0|-1|1|" + lease + "||";
    storeRecord(stored);

    SpawnedProgram::Launch launch(VORN_SERVER_PATH);
    launch.streams = SpawnedProgram::Streams::apart;
    SpawnedProgram server(launch);
    ASSERT_TRUE(server.started());
    if (c.serving) {
      ASSERT_TRUE(reachMenu(server, loopback, port));
    } else {
      ASSERT_TRUE(server.readUntil(portPromptText, patience)) << server.output();
      ASSERT_TRUE(server.readUntil(promptMarkerText, patience)) << server.output();
    }
    ASSERT_TRUE(server.sendSignal(c.signal));
    EXPECT_EQ(server.waitForExit(patience), c.serving ? 0 : 1)
        << server.output() << server.errors();

    // After the prompt, the line a terminal's "^C" stands on, then the one line.
    const std::string ending = std::string(promptMarkerText) + "\n" +
                               (c.serving ? stoppedText : stoppedBeforeServingText) + "\n";
    const std::string& output = server.output();
    EXPECT_TRUE(output.size() >= ending.size() &&
                output.compare(output.size() - ending.size(), ending.size(), ending) == 0)
        << output;
    const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
    Data kept(storeBaseName, "", *store);
    EXPECT_TRUE(kept.recordLoaded());
    EXPECT_EQ(kept.port, c.serving ? port : -1);
    const std::vector<vorn::TokenLease> leases = kept.takeLoadedLeases().toVector();
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_EQ(leases[0].tokenId, "HELD");
  }
}

// A damaged record is kept aside by the start's save, before anything writes over it;
// the console says so, and so does `vornctl show` for as long as the server runs.
TEST_F(ConsoleSessionTest, ADamagedRecordIsKeptAsideAtTheStartAndShown) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  const std::string damaged = "x|0|" + std::to_string(port) + "|0||" + loopback;
  storeRecord(damaged);
  auto server = startConsole();
  ASSERT_TRUE(reachMenu(*server, loopback, port));

  const std::string copyPrefix = state.path() + "/" + recordName() + ".record.damaged-";
  const std::string notice = "The stored server state was damaged (the pool size (field 1) is not a "
                             "number); its bytes are kept in " + copyPrefix;
  const std::size_t at = server->output().find(notice);
  ASSERT_NE(at, std::string::npos) << server->output();
  const std::string copy = server->output().substr(at + notice.size() - copyPrefix.size(),
                                                   copyPrefix.size() + 16);  // YYYYMMDDTHHMMSSZ
  std::ifstream in(copy, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), damaged)
      << copy;

  const ProgramRun shown = runToEnd(SpawnedProgram::Launch(VORNCTL_PATH, {"show"}), patience);
  EXPECT_EQ(shown.exitCode, 0) << shown.errors;
  EXPECT_NE(shown.output.find("Damaged record: the pool size (field 1) is not a number; its bytes "
                              "are kept in " + copy + "\n"),
            std::string::npos)
      << shown.output;

  ASSERT_TRUE(server->sendSignal(SIGTERM));
  EXPECT_EQ(server->waitForExit(patience), 0) << server->output();
}

}  // namespace
