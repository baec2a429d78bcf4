// vornctl against a running server: the built server started as an operator starts
// it, on a temporary state directory, and vornctl run beside it as a child process,
// judged by its exit status, its output and what the server then does for clients.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/fixed_texts.h"
#include "platform/admin_channel.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "tests/support/free_port.h"
#include "tests/support/raw_http.h"
#include "tests/support/spawned_program.h"
#include "tests/support/temp_state.h"
#include "tools/client/vorn_client.h"
#include "tools/vornctl/run.h"
#include "tools/vornctl/vornctl_texts.h"

namespace {

using namespace std::chrono_literals;
using Arguments = std::vector<std::string>;

// The bound of every wait: generous, as a loaded machine may be slow, and a passing
// test never waits for it to run out.
constexpr auto patience = 30s;

// Every run waits at most `patience` for vornctl to finish, and the returned ProgramRun carries
// its exit code, standard output and standard error, which the tests check separately.
ProgramRun vornctl(const Arguments& arguments) {
  return runToEnd(SpawnedProgram::Launch(VORNCTL_PATH, arguments), patience);
}

// vornctl as the unprivileged user "nobody".
ProgramRun vornctlAsNobody(const Arguments& arguments) {
  // setpriv sets the real and effective user and group to 65534 and drops the supplementary
  // groups, then executes vornctl with the test's arguments appended after its path; the server
  // later logs this uid as refused.
  Arguments all = {"--reuid=65534", "--regid=65534", "--clear-groups", VORNCTL_PATH};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return runToEnd(SpawnedProgram::Launch("/usr/bin/setpriv", all), patience);
}

// Matches whole lines only, so "Pool size: 2" does not match "Pool size: 20"; getline drops the
// newline, and a last line without one still counts.
bool hasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string each; std::getline(in, each);) {
    if (each == line) return true;
  }
  return false;
}

// Each test starts from a fresh state directory holding a serving state on a free port with a pool
// of 2, and with the server already running, so the first two grants succeed and a third is
// refused.
class VornctlLive : public ::testing::Test {
 protected:
  void SetUp() override {
    port = freePort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(directory.storeServingState(port, 2));
    startServer();
  }

  // Waiting for the commands header alone is not enough: vornctl status keeps failing until the
  // admin channel is open, so it is polled until it exits 0. The metrics test calls this again
  // after stopServer.
  void startServer() {
    server = std::make_unique<SpawnedProgram>(SpawnedProgram::Launch(VORN_SERVER_PATH));
    ASSERT_TRUE(server->started());
    ASSERT_TRUE(server->readUntil(commandsHeaderText, patience)) << server->output();
    // The channel opens right after the web server listens.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (vornctl({"status"}).exitCode != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server->output();
      std::this_thread::sleep_for(50ms);
    }
  }

  // The server's input is closed first, and SIGTERM is sent only after it has printed "serving
  // until stopped"; a clean stop must exit 0.
  void stopServer() {
    server->closeInput();
    ASSERT_TRUE(server->readUntil("serving until stopped", patience)) << server->output();
    ASSERT_TRUE(server->sendSignal(SIGTERM));
    EXPECT_EQ(server->waitForExit(patience), 0) << server->output();
  }

  // The fixed login, computer and version are the values that `show` is later expected to list
  // under each token; only the outcome is kept.
  vorn::client::Outcome acquire(const std::string& tokenId) {
    vorn::client::Server where;
    where.url = "http://127.0.0.1:" + std::to_string(port);
    vorn::client::GrantRequest request;
    request.tokenId = tokenId;
    request.login = "ann";
    request.computer = "PC7";
    request.appVersion = "6.0";
    return vorn::client::acquire(where, request).outcome;
  }

  TempStateDirectory directory;
  int port = 0;
  std::unique_ptr<SpawnedProgram> server;
};

TEST_F(VornctlLive, ShowsReleasesAndResizesTheRunningPool) {
  using vorn::client::Outcome;
  ASSERT_EQ(acquire("A1"), Outcome::ok);
  ASSERT_EQ(acquire("B2"), Outcome::ok);
  // With a pool of 2, A1 and B2 take every token, so C3 is refused.
  ASSERT_EQ(acquire("C3"), Outcome::noTokenFree);

  ProgramRun run = vornctl({"show"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  for (const char* line : {"Pool size: 2", "Leases: 2", "Token A1", "Token B2", "  Login: ann",
                           "  Computer: PC7", "  Application version: 6.0",
                           "  IP address: 127.0.0.1"}) {
    EXPECT_TRUE(hasLine(run.output, line)) << line << " in\n" << run.output;
  }
  EXPECT_NE(run.output.find("Server: running since"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("  Seconds left: 7"), std::string::npos) << run.output;

  run = vornctl({"show", "--json"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  // Any output that is not JSON makes parse throw, which fails the test.
  const nlohmann::json shown = nlohmann::json::parse(run.output);
  EXPECT_TRUE(shown["server"]["running"].get<bool>());
  EXPECT_EQ(shown["server"]["listeningPort"], port);
  ASSERT_EQ(shown["state"]["leases"].size(), 2u);
  EXPECT_EQ(shown["state"]["leases"][0]["token"], "A1");

  run = vornctl({"release", "A1"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_NE(run.output.find(vornctl::byServerText), std::string::npos) << run.output;
  // Releasing A1 leaves B2 out, so the freed token lets C3 in.
  EXPECT_EQ(acquire("C3"), Outcome::ok) << "the released token goes to the next client";

  EXPECT_EQ(vornctl({"set", "pool", "3"}).exitCode, 0);
  EXPECT_EQ(acquire("D4"), Outcome::ok) << "a grown pool lends at once";
  run = vornctl({"set", "pool", "1"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  // After D4 the leases are B2, C3 and D4; shrinking the pool to 1 revokes none of them, and
  // vornctl reports the 3 still out.
  EXPECT_NE(run.output.find("3 leases are out now"), std::string::npos) << run.output;
  // Three leases against a pool of 1 leave nothing free for E5.
  EXPECT_EQ(acquire("E5"), Outcome::noTokenFree);
  run = vornctl({"status"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_NE(run.output.find(", pool 1, 3 in use, last save "), std::string::npos) << run.output;

  EXPECT_EQ(vornctl({"release", "NOPE"}).exitCode, 1);

  // Stopping first makes the following show and status read the saved record rather than ask a
  // running server.
  stopServer();
  // What the server saved is what a stopped server's record shows.
  run = vornctl({"show"});
  EXPECT_TRUE(hasLine(run.output, "Pool size: 1")) << run.output;
  EXPECT_TRUE(hasLine(run.output, "Leases: 3")) << run.output;
  run = vornctl({"status"});
  EXPECT_EQ(run.exitCode, vornctl::exitNotRunning) << run.errors;
  EXPECT_EQ(run.output, "not running\n");
}

TEST_F(VornctlLive, PortAndAddressAreKeptForTheNextStart) {
  const int nextPort = freePort();
  ASSERT_GT(nextPort, 0);
  // The new port only applies at the next start, so acquire below still reaches the server on the
  // old one.
  ProgramRun run = vornctl({"set", "port", std::to_string(nextPort)});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_NE(run.output.find(vornctl::byServerForNextStartText), std::string::npos) << run.output;
  // An empty address is stored as anyAddressText, which show prints as "all interfaces".
  EXPECT_EQ(vornctl({"set", "address", ""}).exitCode, 0);
  EXPECT_EQ(acquire("A1"), vorn::client::Outcome::ok) << "still served where it listens";
  run = vornctl({"show"});
  EXPECT_TRUE(hasLine(run.output, "Port: " + std::to_string(nextPort))) << run.output;
  EXPECT_TRUE(hasLine(run.output, "Listening address: all interfaces")) << run.output;
  stopServer();
  // The record is read directly, without vornctl, to check what was saved.
  const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  const Data stored(storeBaseName, "", *store);
  EXPECT_EQ(stored.port, nextPort);
  EXPECT_EQ(stored.listenAddress, anyAddressText);
}

// The state goes only once its server has stopped: while it runs, the running server
// would write it again at its next save.
TEST_F(VornctlLive, UninstallWaitsForTheServerToStop) {
  ASSERT_EQ(acquire("A1"), vorn::client::Outcome::ok);
  ProgramRun run = vornctl({"uninstall"});
  // While the server runs, uninstall exits 1 and leaves the record as it is.
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.errors.find(vornctl::uninstallWhileRunningText), std::string::npos) << run.errors;
  EXPECT_EQ(acquire("B2"), vorn::client::Outcome::ok) << "the server serves on";
  stopServer();
  // Makes sure there is a saved record before uninstall, so an empty result below proves that
  // uninstall removed it.
  ASSERT_NE(directory.recordBytes("vorn_token_server"), "");
  run = vornctl({"uninstall"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.output, std::string(vornctl::uninstalledText) + "\n");
  EXPECT_EQ(directory.recordBytes("vorn_token_server"), "");
}

// The pool a policy's reservations are held against is the running server's, even
// when the record on disk says otherwise.
TEST_F(VornctlLive, PolicyCheckHoldsReservationsAgainstTheRunningPool) {
  {
    // The record is rewritten with a pool of 9 behind the running server, which still lends from
    // its pool of 2.
    const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
    Data data(storeBaseName, "", *store);
    data.tokenCount = 9;
    data.port = port;
    ASSERT_TRUE(data.saveState(vorn::LeaseList()));
  }
  const std::string path = directory.path() + "/site.policy";
  std::ofstream(path) << "GROUP design ann bob\nRESERVE 3 GROUP design\n";
  ProgramRun run = vornctl({"policy", "check", path});
  EXPECT_EQ(run.exitCode, vornctl::exitFailed) << run.output;
  EXPECT_EQ(run.errors, path + ":2:1: reservations add up to 3, more than the pool of 2 tokens\n");

  // Growing the running pool to 3 makes the same policy fit exactly, 3 of 3.
  ASSERT_EQ(vornctl({"set", "pool", "3"}).exitCode, 0);
  run = vornctl({"policy", "check", path});
  EXPECT_EQ(run.exitCode, vornctl::exitDone) << run.errors;
  EXPECT_EQ(run.output, path + ": 1 group, 1 rule; reservations 3 of 3 tokens\n");
}

TEST_F(VornctlLive, StatusFailsWhileTheServerCannotSave) {
  // A directory where the record's new version is written makes every save fail.
  const std::string blocker = directory.path() + "/vorn_token_server.record.tmp";
  ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
  // The change is refused with exit 1 once the server reports that its save failed.
  ProgramRun run = vornctl({"set", "pool", "5"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.errors.find(vornctl::serverSaveFailedText), std::string::npos) << run.errors;
  run = vornctl({"status"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("SAVES FAILING since"), std::string::npos) << run.output;

  // Once the blocking directory is removed, the next save succeeds and status is healthy again.
  ASSERT_EQ(::rmdir(blocker.c_str()), 0);
  EXPECT_EQ(vornctl({"set", "pool", "5"}).exitCode, 0);
  EXPECT_EQ(vornctl({"status"}).exitCode, 0);
}

TEST_F(VornctlLive, AnotherUserIsRefusedEverything) {
  if (::geteuid() != 0) GTEST_SKIP() << "running vornctl as another user needs root";
  const Arguments commands[] = {
      {"status"}, {"show"}, {"metrics"}, {"set", "pool", "9"}, {"release", "A1"}};
  ASSERT_EQ(acquire("A1"), vorn::client::Outcome::ok);
  // The socket's mode keeps other users out; were it loosened, the server's check of
  // the peer's credentials still would.
  for (bool loosened : {false, true}) {
    if (loosened) {
      // With the directory 0755 and the socket 0666, file permissions no longer keep nobody out,
      // so only the server's peer credential check can refuse.
      ASSERT_EQ(::chmod(directory.path().c_str(), 0755), 0);
      ASSERT_EQ(::chmod((directory.path() + "/vorn_token_server.admin").c_str(), 0666), 0);
    }
    for (const Arguments& command : commands) {
      const ProgramRun run = vornctlAsNobody(command);
      EXPECT_EQ(run.exitCode, 1) << command[0] << (loosened ? " (loosened)" : "") << ": "
                                 << run.output << run.errors;
    }
  }
  // The pool is still 2 and only A1 is out, so neither "set pool 9" nor "release A1" from nobody
  // took effect.
  const ProgramRun run = vornctl({"show"});
  EXPECT_TRUE(hasLine(run.output, "Pool size: 2")) << run.output;
  EXPECT_TRUE(hasLine(run.output, "Leases: 1")) << run.output;
  EXPECT_TRUE(server->readUntil("refused uid 65534", patience)) << server->output();
}

TEST_F(VornctlLive, MetricsComeThroughVornctlAndTheScrapeListener) {
  using vorn::client::Outcome;
  ASSERT_EQ(acquire("A1"), Outcome::ok);
  ASSERT_EQ(acquire("B2"), Outcome::ok);
  ASSERT_EQ(acquire("C3"), Outcome::noTokenFree);
  // Two grants (A1, B2) and one refusal for a full pool (C3), as counted before any restart.
  const std::string expected[] = {"vorn_pool_tokens 2", "vorn_leases_in_use 2",
                                  "vorn_grants_total 2",
                                  "vorn_grants_refused_total{reason=\"pool_full\"} 1"};
  ProgramRun run = vornctl({"metrics"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  for (const std::string& line : expected) {
    EXPECT_TRUE(hasLine(run.output, line)) << line << " in\n" << run.output;
  }

  const int scrapePort = freePort();
  ASSERT_GT(scrapePort, 0);
  // The scrape listener is only a setting here; it opens once the server is restarted below.
  run = vornctl({"set", "metrics-listen", "127.0.0.1:" + std::to_string(scrapePort)});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  stopServer();
  run = vornctl({"metrics"});
  // vornctl metrics asks the running server, so with the server stopped it exits with
  // exitNotRunning.
  EXPECT_EQ(run.exitCode, vornctl::exitNotRunning) << run.output;
  startServer();
  const std::string scrape =
      rawExchange(scrapePort, "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  // rfind with position 0 checks that the reply starts with an HTTP/1.x status line.
  EXPECT_EQ(scrape.rfind("HTTP/1.", 0), 0u) << scrape;
  // The leases survived the restart; the counts started again.
  EXPECT_TRUE(hasLine(scrape, "vorn_leases_in_use 2")) << scrape;
  // The counters are held in memory and start from zero after the restart, while the leases came
  // back from the record.
  EXPECT_TRUE(hasLine(scrape, "vorn_grants_total 0")) << scrape;
}

TEST_F(VornctlLive, AHostileAdministratorsClientDoesNotStallGrants) {
  bool refused = false;
  std::string error;
  // connectToAdmin returns null on failure, reporting it through `refused` and `error`; this
  // connection sends nothing at all.
  auto silent = platform::connectToAdmin("VORN", "vorn_token_server", refused, error);
  ASSERT_NE(silent, nullptr) << error;
  auto flooding = platform::connectToAdmin("VORN", "vorn_token_server", refused, error);
  ASSERT_NE(flooding, nullptr) << error;
  // About 10 MiB of unbalanced JSON, written with a bound of 5 seconds, while the silent
  // connection stays open.
  flooding->write(std::string(10 * 1024 * 1024, '{'), 5s);
  // Grants and a new admin client must both still be served while the two connections are held.
  EXPECT_EQ(acquire("A1"), vorn::client::Outcome::ok);
  EXPECT_EQ(vornctl({"status"}).exitCode, 0);
}

}  // namespace
