// Seat policies through the real programs: the built server on a temporary state
// directory, vornctl beside it, and clients asking over HTTP. A policy is loaded into a
// running server and into a stopped one, judges the next grants, is shown with what
// each rule holds, survives a restart, and is replaced live while clients keep asking.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/fixed_texts.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "tests/support/free_port.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/spawned_program.h"
#include "tests/support/temp_state.h"
#include "tools/client/vorn_client.h"
#include "tools/vornctl/run.h"
#include "tools/vornctl/vornctl_texts.h"

namespace {

using namespace std::chrono_literals;
using Arguments = std::vector<std::string>;
using vorn::client::Outcome;

constexpr auto patience = 30s;

ProgramRun vornctl(const Arguments& arguments) {
  return runToEnd(SpawnedProgram::Launch(VORNCTL_PATH, arguments), patience);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PolicyLive : public ::testing::Test {
 protected:
  void SetUp() override {
    port = freePort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(directory.storeServingState(port, 4));
  }

  void TearDown() override {
    if (server) stopServer();
  }

  // With `outputFile`, the server's output goes there, for a test that reads none of it
  // while clients keep the server writing.
  void startServer(const std::string& outputFile = "") {
    SpawnedProgram::Launch launch(VORN_SERVER_PATH);
    if (!outputFile.empty()) {
      launch.streams = SpawnedProgram::Streams::toFile;
      launch.outputFile = outputFile;
    }
    server = std::make_unique<SpawnedProgram>(launch);
    ASSERT_TRUE(server->started());
    // Only a server that shows its commands holds the instance marker: a vornctl asked
    // before would claim the marker itself to see whether a server runs, and the
    // starting server would find it taken.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    if (outputFile.empty()) {
      ASSERT_TRUE(server->readUntil(commandsHeaderText, patience)) << server->output();
    } else {
      while (!contains(readFile(outputFile), commandsHeaderText)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << readFile(outputFile);
        std::this_thread::sleep_for(50ms);
      }
    }
    while (vornctl({"status"}).exitCode != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server->output();
      std::this_thread::sleep_for(50ms);
    }
  }

  void stopServer() {
    ASSERT_TRUE(server->sendSignal(SIGTERM));
    EXPECT_EQ(server->waitForExit(patience), 0) << server->output();
    server.reset();
  }

  std::string writePolicy(const std::string& name, const std::string& text) {
    const std::string path = files.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // A file of the server's state, by its suffix.
  std::string stateFile(const std::string& suffix) const {
    return directory.path() + "/vorn_token_server" + suffix;
  }

  vorn::client::Server where() const {
    vorn::client::Server server;
    server.url = "http://127.0.0.1:" + std::to_string(port);
    return server;
  }

  vorn::client::AcquireResult acquire(const std::string& tokenId, const std::string& login,
                                      const std::string& computer = "PC7") {
    vorn::client::GrantRequest request;
    request.tokenId = tokenId;
    request.login = login;
    request.computer = computer;
    request.appVersion = "6.0";
    return vorn::client::acquire(where(), request);
  }

  Outcome acquired(const std::string& tokenId, const std::string& login) {
    return acquire(tokenId, login).outcome;
  }

  TempStateDirectory directory;
  ScratchFolder files;  // the administrator's own folder, for policy files
  int port = 0;
  std::unique_ptr<SpawnedProgram> server;
};

constexpr char sitePolicy[] =
    "GROUP design ann\n"
    "EXCLUDE USER Mallory\n"
    "MAX 1 EACH_USER\n"
    "RESERVE 2 GROUP design\n";

TEST_F(PolicyLive, ALoadedPolicyJudgesTheNextGrantsIsShownAndOutlivesARestart) {
  startServer();
  ASSERT_EQ(acquired("B0", "bob"), Outcome::ok);  // before any policy

  const std::string file = writePolicy("site.policy", sitePolicy);
  ProgramRun run = vornctl({"policy", "load", file});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.output, file + ": 1 group, 3 rules; reservations 2 of 4 tokens\n" +
                            std::string(vornctl::byServerText) + "\n");

  // Refused grants get the reply of a full pool.
  EXPECT_EQ(acquired("M1", "mallory"), Outcome::noTokenFree);  // EXCLUDE, whatever the case
  EXPECT_EQ(acquired("B1", "BOB"), Outcome::noTokenFree);      // MAX 1 EACH_USER: bob holds B0
  EXPECT_EQ(acquired("B0", "bob"), Outcome::ok);               // his own lease does not count
  EXPECT_EQ(acquired("C1", "carol"), Outcome::ok);             // 1 out, 2 reserved, pool 4
  EXPECT_EQ(acquired("D1", "dave"), Outcome::noTokenFree);     // the rest is design's
  EXPECT_EQ(acquired("A1", "ann"), Outcome::ok);

  run = vornctl({"policy", "show"});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.output,
            "Seat policy in force: 1 group, 3 rules; 2 of 4 tokens reserved; 3 leases out.\n"
            "line 2  EXCLUDE USER Mallory: 0 tokens held by its clients\n"
            "line 3  MAX 1 EACH_USER: 3 tokens in all; the most one login holds: 1 of 1\n"
            "line 4  RESERVE 2 GROUP design: 1 of its 2 tokens in use\n");

  // Each refusal names its rule: in the console's log and in the metrics.
  EXPECT_TRUE(server->readUntil("refused by the seat policy: RESERVE 2 GROUP design (line 4)", patience))
      << server->output();
  EXPECT_TRUE(contains(server->output(), "Token request of mallory on PC7 at 127.0.0.1 refused by "
                                         "the seat policy: EXCLUDE USER Mallory (line 2)"));
  run = vornctl({"metrics"});
  EXPECT_TRUE(contains(run.output, "vorn_grants_refused_total{reason=\"policy\"} 3\n")) << run.output;
  EXPECT_TRUE(contains(run.output,
                       "vorn_grants_refused_by_rule_total{rule=\"MAX 1 EACH_USER (line 3)\"} 1\n"));

  // Kept beside the settings, for the service's user alone.
  struct stat stored {};
  ASSERT_EQ(::stat(stateFile(".policy").c_str(), &stored), 0);
  EXPECT_EQ(stored.st_mode & 0777, 0600u);

  stopServer();
  startServer();
  EXPECT_EQ(acquired("D2", "dave"), Outcome::noTokenFree);
  EXPECT_EQ(acquired("M2", "mallory"), Outcome::noTokenFree);
  EXPECT_TRUE(contains(vornctl({"policy", "show"}).output, "line 4  RESERVE 2 GROUP design"));
}

TEST_F(PolicyLive, APolicyNeverCutsALeaseAndNeverRefusesARenewal) {
  startServer();
  const vorn::client::AcquireResult bob = acquire("B1", "bob");
  ASSERT_EQ(bob.outcome, Outcome::ok);
  ASSERT_EQ(vornctl({"policy", "load", writePolicy("no-bob.policy", "EXCLUDE USER bob\n")}).exitCode, 0);

  EXPECT_EQ(vorn::client::renew(where(), bob.grant).outcome, Outcome::ok);
  // A refused regrant leaves the lease it would have replaced.
  EXPECT_EQ(acquired("B1", "bob"), Outcome::noTokenFree);
  const ProgramRun shown = vornctl({"show"});
  EXPECT_TRUE(contains(shown.output, "Token B1")) << shown.output;
  EXPECT_TRUE(contains(vornctl({"policy", "show"}).output,
                       "line 1  EXCLUDE USER bob: 1 token held by its clients"));
  EXPECT_EQ(vorn::client::returnToken(where(), bob.grant).outcome, Outcome::ok);
  EXPECT_TRUE(contains(vornctl({"show"}).output, "Leases: 0"));
}

TEST_F(PolicyLive, APolicyWithAFaultChangesNothingAndSaysWhy) {
  startServer();
  const std::string good = writePolicy("good.policy", "EXCLUDE USER mallory\n");
  ASSERT_EQ(vornctl({"policy", "load", good}).exitCode, 0);
  const std::string before = vornctl({"policy", "show"}).output;

  const struct {
    const char* name;
    const char* text;
    const char* error;
  } cases[] = {
      {"a fault of its text", "EXCLUDE USER bob\nMax 5 USER ann\n",
       ":2:1: unknown keyword \"Max\""},
      {"reservations past the pool", "GROUP g ann\nRESERVE 5 GROUP g\n",
       ":2:1: reservations add up to 5, more than the pool of 4 tokens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bad = writePolicy("bad.policy", c.text);
    const ProgramRun run = vornctl({"policy", "load", bad});
    EXPECT_EQ(run.exitCode, vornctl::exitFailed);
    EXPECT_TRUE(contains(run.errors, bad + c.error)) << run.errors;
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(vornctl({"policy", "show"}).output, before);
  }
  EXPECT_EQ(acquired("M1", "mallory"), Outcome::noTokenFree);
  EXPECT_EQ(acquired("B1", "bob"), Outcome::ok);
}

TEST_F(PolicyLive, AStoppedServerStoresThePolicyAndStartsWithIt) {
  const std::string file = writePolicy("site.policy", sitePolicy);
  ProgramRun run = vornctl({"policy", "load", file});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_TRUE(contains(run.output, vornctl::policyStoredText)) << run.output;
  run = vornctl({"policy", "show"});
  EXPECT_TRUE(contains(run.output, "Seat policy in force: 1 group, 3 rules; 2 of 4 tokens reserved; "
                                   "0 leases out.\n")) << run.output;

  // A smaller pool than the reservations is allowed, and said.
  run = vornctl({"set", "pool", "1"});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_TRUE(contains(run.output, "The seat policy reserves 2 tokens, more than the pool's 1: its "
                                   "reservations are honoured in file order")) << run.output;
  ASSERT_EQ(vornctl({"set", "pool", "4"}).exitCode, 0);

  startServer();
  EXPECT_EQ(acquired("M1", "mallory"), Outcome::noTokenFree);
  EXPECT_EQ(acquired("A1", "ann"), Outcome::ok);
}

// Three policies loaded in turn while clients grant, renew and return all the time:
// every request is answered, and a grant asked and answered wholly while one policy was
// in force is judged by that policy. The metrics and the usage log count the same
// refusals for each rule.
TEST_F(PolicyLive, PoliciesReplacedUnderLoadJudgeEveryGrantByThePolicyInForce) {
  ASSERT_TRUE(directory.storeServingState(port, 1000));
  startServer(files.file("server.out"));
  const char* groups = "GROUP a a1 a2 a3\nGROUP b b1 b2 b3\n";
  const std::vector<std::string> policies = {
      std::string(groups) + "EXCLUDE GROUP a\n",  // b only
      std::string(groups) + "EXCLUDE GROUP b\n",  // a only
      std::string(groups) + "INCLUDE GROUP a\n",  // a only
  };
  // Whether a login of group `group` ('a' or 'b') may have a token under policy `k`.
  const auto allowed = [](std::size_t k, char group) { return k == 0 ? group == 'b' : group == 'a'; };

  struct Ask {
    std::chrono::steady_clock::time_point sent, answered;
    char group;
    Outcome outcome;
  };
  std::mutex asksMutex;
  std::vector<Ask> asks;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      const std::string login = std::string(1, c % 2 == 0 ? 'a' : 'b') + std::to_string(c / 2 + 1);
      for (int n = 0; !stop; ++n) {
        Ask ask{std::chrono::steady_clock::now(), {}, login[0], Outcome::notUnderstood};
        const vorn::client::AcquireResult got = acquire("T" + std::to_string(c), login);
        ask.answered = std::chrono::steady_clock::now();
        ask.outcome = got.outcome;
        if (got.outcome == Outcome::ok) {
          vorn::client::renew(where(), got.grant);
          if (n % 2 == 0) vorn::client::returnToken(where(), got.grant);
        }
        std::lock_guard<std::mutex> hold(asksMutex);
        asks.push_back(ask);
      }
    });
  }
  // When each policy was in force: from its load's return to the next load's start.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> inForce;
  for (std::size_t k = 0; k < policies.size(); ++k) {
    const std::string file = writePolicy("p" + std::to_string(k) + ".policy", policies[k]);
    if (k > 0) inForce.back().second = std::chrono::steady_clock::now();
    const ProgramRun run = vornctl({"policy", "load", file});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    inForce.emplace_back(std::chrono::steady_clock::now(), std::chrono::steady_clock::time_point::max());
    std::this_thread::sleep_for(700ms);
  }
  stop = true;
  for (std::thread& client : clients) client.join();

  std::size_t judged = 0;
  for (const Ask& ask : asks) {
    ASSERT_TRUE(ask.outcome == Outcome::ok || ask.outcome == Outcome::noTokenFree)
        << vorn::client::describe(ask.outcome);
    for (std::size_t k = 0; k < inForce.size(); ++k) {
      if (ask.sent < inForce[k].first || ask.answered > inForce[k].second) continue;
      ++judged;
      EXPECT_EQ(ask.outcome, allowed(k, ask.group) ? Outcome::ok : Outcome::noTokenFree)
          << "policy " << k << ", a client of group " << ask.group;
    }
  }
  EXPECT_GT(judged, 30u) << "too few grants fell within one policy to judge";

  // The metrics, read before the stop, against the usage log, written by it.
  std::map<std::string, long> byMetrics;
  std::istringstream metrics(vornctl({"metrics"}).output);
  const std::string prefix = "vorn_grants_refused_by_rule_total{rule=\"";
  for (std::string line; std::getline(metrics, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    const std::size_t end = line.find("\"}", prefix.size());
    byMetrics[line.substr(prefix.size(), end - prefix.size())] = std::stol(line.substr(end + 3));
  }
  stopServer();
  std::map<std::string, long> byLog;
  std::ifstream log(stateFile(".usage.jsonl"));
  for (std::string line; std::getline(log, line);) {
    const nlohmann::json entry = nlohmann::json::parse(line);
    if (entry.value("reason", "") == "policy") byLog[entry.value("rule", "")] += entry.value("count", 0L);
  }
  EXPECT_EQ(byMetrics.size(), 3u);
  EXPECT_EQ(byLog, byMetrics);
}

}  // namespace
