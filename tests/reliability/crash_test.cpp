// Crashes: the server program under load, killed with kill -9 at a random moment and
// started again on the same state directory, round after round. Every grant a client
// received before the kill must be in the record the killed server left and in the
// table of the server started on it, with the expiry its last acknowledged renewal
// gave it: the server saves before it answers, so an answer is a promise that the
// change survives.
//
// The state directory is on the disk, not on tmpfs: every save then spends most of its
// time in fsync, so many kills land inside a save. A save writes a temporary file
// beside the record and renames it over the record; what a kill leaves of the
// temporary file tells where the save stood. The second test lays out every such
// leftover beside an intact record and starts the program on it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/date_text.h"
#include "tests/reliability/http_client.h"
#include "tests/reliability/server_process.h"
#include "tests/reliability/test_support.h"
#include "tests/support/free_port.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 20;
constexpr int clientCount = 8;
// Large enough that no grant is refused: every grant request either gets its token
// or was cut off by the kill.
constexpr int poolSize = 100000;
// How long the load runs before the kill, drawn anew for each round.
constexpr int killAfterMinMs = 50, killAfterMaxMs = 1500;
constexpr std::int64_t firstLeaseSeconds = 2 * 3600;
constexpr std::int64_t renewalSeconds = 900;
constexpr std::uint32_t seed = 20261231;

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string outputPath(const std::string& name) {
  return std::string(VORN_RELIABILITY_OUT) + "/" + name + "-server-output.txt";
}

// A lease as the client that asked for it knows it.
struct KnownLease {
  std::string tokenId, login, computer;
  std::int64_t issuedAt = 0;
  std::int64_t expiryLow = 0, expiryHigh = 0;  // the expiry lies in [low, high]
  // A request for this identifier went unanswered: a grant that may have replaced the
  // lease. It is then not checked.
  bool inDoubt = false;
};

struct ClientState {
  std::map<std::string, KnownLease> leases;  // by token identifier
  std::set<std::string> askedFor;             // every identifier in a grant request
  int counter = 0;
  long grants = 0, renewals = 0, regrants = 0, unanswered = 0, badAnswers = 0;
  std::string firstProblem;
};

// One client for one round: asks for tokens under new identifiers, renews them and now
// and then asks again under an identifier it holds, one request at a time, until the
// server is gone.
void runClient(int index, int port, const std::string& serverId, std::uint32_t roundSeed,
               const std::atomic<bool>& stop, ClientState& state) {
  std::mt19937 random(roundSeed + static_cast<std::uint32_t>(index));
  const std::string login = "crash" + std::to_string(index);
  const std::string computer = "PC" + std::to_string(index);
  const auto problem = [&state](const std::string& what) {
    ++state.badAnswers;
    if (state.firstProblem.empty()) state.firstProblem = what;
  };
  while (!stop.load()) {
    const double choice = std::uniform_real_distribution<double>(0, 1)(random);
    std::vector<std::string> held;
    for (const auto& [id, lease] : state.leases) {
      if (!lease.inDoubt) held.push_back(id);
    }
    const bool renew = !held.empty() && choice < 0.45;
    const bool regrant = !held.empty() && !renew && choice < 0.55;
    std::string tokenId;
    if (renew || regrant) {
      tokenId = held[std::uniform_int_distribution<std::size_t>(0, held.size() - 1)(random)];
    } else {
      char id[16];
      std::snprintf(id, sizeof id, "C%02X%05X", index, state.counter++ & 0xFFFFF);
      tokenId = id;
    }

    if (!renew) state.askedFor.insert(tokenId);
    const std::int64_t sent = now();
    if (renew) {
      KnownLease& lease = state.leases[tokenId];
      const rel::Exchange reply =
          rel::exchange(port, rel::renewalRequest(tokenId, serverId, lease.issuedAt), 5000);
      const std::int64_t received = now();
      const std::optional<std::string> body = rel::replyBody(reply.bytes);
      if (!body) {
        // Maybe renewed at some moment until now, maybe not.
        ++state.unanswered;
        lease.expiryLow = std::min(lease.expiryLow, sent + renewalSeconds);
        lease.expiryHigh = std::max(lease.expiryHigh, received + renewalSeconds);
        return;
      }
      if (*body != "OK") problem("renewal answered \"" + body->substr(0, 40) + "\"");
      lease.expiryLow = sent + renewalSeconds;
      lease.expiryHigh = received + renewalSeconds;
      ++state.renewals;
      continue;
    }

    const rel::Exchange reply = rel::exchange(
        port, rel::grantRequestV2(tokenId, login, computer, "7.1"), 5000);
    const std::optional<std::string> body = rel::replyBody(reply.bytes);
    if (!body) {
      ++state.unanswered;
      // A new identifier may or may not have its lease; a held one may have lost it.
      if (regrant) state.leases[tokenId].inDoubt = true;
      return;
    }
    const std::optional<rel::Grant> grant = rel::parseGrant(*body);
    if (!grant || grant->code != rel::expectedGrantCode(tokenId, 0) ||
        grant->serverId != serverId) {
      problem("grant of " + tokenId + " answered \"" + body->substr(0, 40) + "\"");
      continue;
    }
    KnownLease& lease = state.leases[tokenId];
    lease = {tokenId, login, computer, grant->issuedAt,
             // The expiry is taken from the clock just before the grant time: the same
             // second, or an earlier one if the request thread was held up in between.
             grant->issuedAt + firstLeaseSeconds - 2, grant->issuedAt + firstLeaseSeconds,
             false};
    ++(regrant ? state.regrants : state.grants);
  }
}

// What a kill left of the save's temporary file.
std::string leftoverKind(const std::string& bytes, bool exists) {
  if (!exists) return "no temporary file";
  if (bytes.empty()) return "empty temporary file";
  return rel::readRecordStrictly(bytes).valid ? "whole temporary file, not renamed"
                                              : "cut temporary file";
}

// Starts the program and returns how long it took from the launch to the first probe
// answered, in milliseconds; -1 when it did not serve.
double startServer(std::optional<rel::ServerProcess>& server, int port,
                   const std::string& output) {
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> firstAnswerUs{-1};
  const Clock::time_point launch = Clock::now();
  // Probes from beside the start, which itself waits a while to tell a program that
  // stopped at once from one that runs.
  std::thread prober([&] {
    while (!stop.load()) {
      const std::optional<std::string> body =
          rel::replyBody(rel::exchange(port, rel::probeRequest(), 1000).bytes);
      if (body && *body == "OK") {
        firstAnswerUs.store(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - launch)
                .count());
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  server.emplace(output);
  const bool serving = server->started() && server->waitUntilServing(port, 20s);
  if (!serving) stop.store(true);
  prober.join();
  return serving && firstAnswerUs.load() >= 0 ? firstAnswerUs.load() / 1000.0 : -1;
}

std::optional<rel::StatusPage> statusPage(int port) {
  const std::optional<std::string> body =
      rel::replyBody(rel::exchange(port, rel::statusPageRequest()).bytes);
  if (!body) return std::nullopt;
  return rel::parseStatusPage(*body);
}

// The status page lists exactly the leases of `leases` (those not yet run out).
::testing::AssertionResult pageShows(const rel::StatusPage& page,
                                     const std::vector<vorn::TokenLease>& leases) {
  std::multiset<std::pair<std::string, std::string>> expected, shown;
  for (const vorn::TokenLease& l : leases) {
    if (!l.isExpiredAt(now())) expected.insert({l.tokenId, rel::expiryText(l.expiresAt)});
  }
  for (const rel::StatusRow& r : page.rows) shown.insert({r.token, r.expires});
  if (expected == shown && page.inUse == static_cast<long>(leases.size())) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "the page shows " << page.rows.size() << " leases (" << page.inUse
         << " in use), the record holds " << expected.size();
}

// What the usage log holds after the kills: the grants it names (token and grant
// time), and its lines that do not read as JSON, each of which must be a line cut short
// by a kill and followed by the next start's line.
struct UsageLogContents {
  std::set<std::pair<std::string, std::string>> grants;
  long lines = 0;
  long torn = 0;
  long tornNotFollowedByAStart = 0;
};

UsageLogContents readUsageLog(const std::string& path) {
  UsageLogContents contents;
  std::ifstream in(path, std::ios::binary);
  bool previousTorn = false;
  for (std::string line; std::getline(in, line);) {
    ++contents.lines;
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (previousTorn && (!parsed.is_object() || parsed.value("event", "") != "start")) {
      ++contents.tornNotFollowedByAStart;
    }
    previousTorn = !parsed.is_object();
    if (previousTorn) {
      ++contents.torn;
      continue;
    }
    const std::string event = parsed.value("event", "");
    if (event == "grant" || event == "regrant") {
      contents.grants.insert({parsed.value("token", ""), parsed.value("granted", "")});
    }
  }
  return contents;
}

TEST(Crash, EveryAnsweredGrantSurvivesKillMinusNine) {
  rel::StateDirectory state("/tmp");
  const int port = freePort();
  ASSERT_GT(port, 0);
  state.writeRecord(rel::recordText(poolSize, 0, port, {}));
  const std::string temporary = rel::serverRecordName + std::string(".record.tmp");
  const std::string output = outputPath("crash");
  std::filesystem::remove(output);

  std::mt19937 random(seed);
  std::vector<ClientState> clients(clientCount);
  std::optional<rel::ServerProcess> server;
  std::vector<double> restartMs;
  std::map<std::string, int> leftovers;
  long checked = 0, missing = 0, wrongExpiry = 0, strangers = 0, inDoubt = 0, kills = 0;

  std::string example;
  double loadSeconds = 0;
  std::string serverId;

  for (int round = 0; round <= rounds; ++round) {
    // Start (again) on what the last kill left, and look at what it serves.
    const double startMs = startServer(server, port, output);
    ASSERT_GE(startMs, 0) << "round " << round << ": the program did not serve\n"
                          << server->output();
    if (round > 0) restartMs.push_back(startMs);
    const rel::StrictRecord before = rel::readRecordStrictly(state.fileBytes(
        rel::serverRecordName + std::string(".record")));
    ASSERT_TRUE(before.valid) << "round " << round << ": " << before.problem;
    const std::optional<rel::StatusPage> page = statusPage(port);
    ASSERT_TRUE(page) << "round " << round;
    EXPECT_TRUE(pageShows(*page, before.leases)) << "round " << round;
    if (round == rounds) break;

    // The server's identifier, from a grant of its own (it is the same across starts).
    if (serverId.empty()) {
      const std::optional<std::string> body = rel::replyBody(
          rel::exchange(port, rel::grantRequestV2("IDPROBE", "probe", "", "")).bytes);
      ASSERT_TRUE(body && rel::parseGrant(*body));
      serverId = rel::parseGrant(*body)->serverId;
    }

    // Load, and the kill at a random moment within it.
    const int killAfterMs =
        std::uniform_int_distribution<int>(killAfterMinMs, killAfterMaxMs)(random);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const std::uint32_t roundSeed = random();
    const Clock::time_point loadStart = Clock::now();
    for (int i = 0; i < clientCount; ++i) {
      threads.emplace_back(runClient, i, port, serverId, roundSeed, std::cref(stop),
                           std::ref(clients[i]));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
    server->killHard();
    ++kills;
    loadSeconds += std::chrono::duration<double>(Clock::now() - loadStart).count();
    stop.store(true);
    for (std::thread& t : threads) t.join();
    server.reset();

    // The record the kill left.
    const std::string leftover = state.fileBytes(temporary);
    ++leftovers[leftoverKind(leftover,
                             std::filesystem::exists(state.path() + "/" + temporary))];
    const rel::StrictRecord record = rel::readRecordStrictly(state.fileBytes(
        rel::serverRecordName + std::string(".record")));
    ASSERT_TRUE(record.valid) << "round " << round << ": " << record.problem;
    // What the restart serves: the record with the journal of changes after it.
    const std::vector<vorn::TokenLease> restarted = state.leasesAfterRestart();

    std::map<std::string, const vorn::TokenLease*> byId;
    for (const vorn::TokenLease& l : restarted) byId[l.tokenId] = &l;
    std::set<std::string> askedFor = {"IDPROBE"};
    for (const ClientState& client : clients) {
      askedFor.insert(client.askedFor.begin(), client.askedFor.end());
      for (const auto& [id, lease] : client.leases) {
        if (lease.inDoubt) {
          ++inDoubt;
          continue;
        }
        ++checked;
        const auto found = byId.find(id);
        if (found == byId.end()) {
          ++missing;
          if (example.empty()) example = "round " + std::to_string(round) + ": " + id + " lost";
          continue;
        }
        const vorn::TokenLease& l = *found->second;
        if (l.issuedAt != lease.issuedAt || l.expiresAt < lease.expiryLow ||
            l.expiresAt > lease.expiryHigh || l.login != lease.login ||
            l.computer != lease.computer) {
          ++wrongExpiry;
          if (example.empty()) {
            example = "round " + std::to_string(round) + ": " + id + " issued " +
                      std::to_string(l.issuedAt) + " expires " + std::to_string(l.expiresAt) +
                      ", the client knows " + std::to_string(lease.issuedAt) + " and [" +
                      std::to_string(lease.expiryLow) + ", " +
                      std::to_string(lease.expiryHigh) + "]";
          }
        }
      }
    }

    for (const vorn::TokenLease& l : restarted) {
      // A grant cut off by the kill may have been saved, unknown to its client; but
      // some client must have asked for it.
      if (askedFor.count(l.tokenId) == 0) {
        ++strangers;
        if (example.empty()) example = "a lease nobody asked for: " + l.tokenId;
      }
    }
  }

  long grants = 0, renewals = 0, regrants = 0, unanswered = 0, badAnswers = 0;
  std::string firstProblem;
  for (const ClientState& c : clients) {
    grants += c.grants;
    renewals += c.renewals;
    regrants += c.regrants;
    unanswered += c.unanswered;
    badAnswers += c.badAnswers;
    if (firstProblem.empty()) firstProblem = c.firstProblem;
  }
  const rel::StrictRecord last = rel::readRecordStrictly(
      state.fileBytes(rel::serverRecordName + std::string(".record")));
  std::vector<double> sorted = restartMs;
  rel::figure("rounds (kill -9 and restart)", std::to_string(kills));
  rel::figure("load before each kill (ms)", std::to_string(killAfterMinMs) + " to " +
                                               std::to_string(killAfterMaxMs) + ", at random");
  rel::figure("clients", std::to_string(clientCount));
  rel::figure("answered grants / re-grants / renewals",
              std::to_string(grants) + " / " + std::to_string(regrants) + " / " +
                  std::to_string(renewals));
  rel::figure("answered requests per second of load",
              rel::fixed(static_cast<double>(grants + regrants + renewals) / loadSeconds, 0));
  rel::figure("requests cut off by a kill", std::to_string(unanswered));
  rel::figure("lease checks after kills (lease x round)", std::to_string(checked));
  rel::figure("leases missing / with another grant time or expiry / unknown",
              std::to_string(missing) + " / " + std::to_string(wrongExpiry) + " / " +
                  std::to_string(strangers));
  rel::figure("lease checks skipped (re-grant cut off)", std::to_string(inDoubt));
  for (const auto& [kind, count] : leftovers) {
    rel::figure("kills leaving: " + kind, std::to_string(count));
  }
  rel::figure("leases in the last record", last.valid ? std::to_string(last.leases.size()) : "?");
  rel::figure("restart to first answer p50 / max (ms)",
              rel::fixed(rel::percentile(sorted, 50), 0) + " / " +
                  rel::fixed(rel::percentile(sorted, 100), 0));

  const UsageLogContents usage =
      readUsageLog(state.path() + "/" + rel::serverRecordName + ".usage.jsonl");
  rel::figure("usage log lines / cut short by a kill",
              std::to_string(usage.lines) + " / " + std::to_string(usage.torn));

  EXPECT_EQ(badAnswers, 0) << firstProblem;
  EXPECT_EQ(missing, 0) << example;
  EXPECT_LE(usage.torn, kills);
  EXPECT_EQ(usage.tornNotFollowedByAStart, 0);
  EXPECT_EQ(wrongExpiry, 0) << example;
  EXPECT_EQ(strangers, 0) << example;
  EXPECT_GT(checked, rounds) << "too little load to tell anything";
}

// The usage log under a kill: grants answered two seconds or more before it are all
// there (it is written at least once a second), and the lines the kill cut short stay
// lines of their own.
TEST(Crash, AKillLosesOnlyTheLastSecondOfTheUsageLog) {
  rel::StateDirectory state("/tmp");
  const int port = freePort();
  ASSERT_GT(port, 0);
  state.writeRecord(rel::recordText(poolSize, 0, port, {}));
  const std::string output = outputPath("usage-crash");
  std::filesystem::remove(output);
  std::optional<rel::ServerProcess> server;
  std::set<std::pair<std::string, std::string>> answeredEarly;
  for (int round = 0; round < 3; ++round) {
    ASSERT_GE(startServer(server, port, output), 0) << server->output();
    const auto grantAll = [&](const std::string& prefix, bool remember) {
      for (int i = 0; i < 200; ++i) {
        const std::string token = prefix + std::to_string(round) + "-" + std::to_string(i);
        const std::optional<std::string> body =
            rel::replyBody(rel::exchange(port, rel::grantRequestV2(token.substr(0, 8), "u", "", "")).bytes);
        ASSERT_TRUE(body && rel::parseGrant(*body)) << token;
        if (remember) {
          answeredEarly.insert({token.substr(0, 8), vorn::formatIsoTime(rel::parseGrant(*body)->issuedAt)});
        }
      }
    };
    grantAll("E", true);
    std::this_thread::sleep_for(2500ms);
    // Grants go on up to the kill; their lines may be lost.
    std::atomic<bool> stop{false};
    std::thread late([&] {
      for (int i = 0; !stop.load(); ++i) {
        rel::exchange(port, rel::grantRequestV2("L" + std::to_string(i % 1000000), "u", "", ""), 1000);
      }
    });
    std::this_thread::sleep_for(300ms);
    server->killHard();
    stop.store(true);
    late.join();
    server.reset();
  }
  const UsageLogContents usage =
      readUsageLog(state.path() + "/" + rel::serverRecordName + ".usage.jsonl");
  long missing = 0;
  for (const auto& grant : answeredEarly) missing += usage.grants.count(grant) == 0 ? 1 : 0;
  rel::figure("usage log lines / cut short by a kill",
              std::to_string(usage.lines) + " / " + std::to_string(usage.torn));
  EXPECT_EQ(missing, 0) << "of " << answeredEarly.size();
  EXPECT_LE(usage.torn, 3);
  EXPECT_EQ(usage.tornNotFollowedByAStart, 0);
}

// Leftovers of a save cut off at each of its steps, beside the record it was about to
// replace. The program must load the record, serve what it holds, and save over the
// leftover at its next change.
struct LeftoverCase {
  const char* name;
  // The temporary file's bytes, made from the text of a newer record.
  std::string (*make)(const std::string& newer);
};

const LeftoverCase leftoverCases[] = {
    {"created, nothing written", [](const std::string&) { return std::string(); }},
    {"cut inside the head", [](const std::string& n) { return n.substr(0, 4); }},
    {"cut inside a lease", [](const std::string& n) { return n.substr(0, n.size() / 2); }},
    {"cut one byte short", [](const std::string& n) { return n.substr(0, n.size() - 1); }},
    {"written whole, not renamed", [](const std::string& n) { return n; }},
    {"a stray file with zero bytes and binary",
     [](const std::string&) { return std::string("\0\xFF|%|\0\n", 8); }},
};

TEST(Crash, ASaveCutOffAtAnyStepLeavesTheRecordItWasReplacing) {
  rel::StateDirectory state("/tmp");
  const int port = freePort();
  ASSERT_GT(port, 0);
  const std::int64_t t = now();
  const auto lease = [t](const std::string& id, std::int64_t expiresIn) {
    return vorn::TokenLease(4, 2, 0, id, "login-" + id, "127.0.0.1", t, t + expiresIn, "PC", "7.1");
  };
  const std::vector<vorn::TokenLease> intact = {lease("INTACT01", 3000), lease("INTACT02", 4000)};
  const std::vector<vorn::TokenLease> newer = {lease("INTACT01", 3000), lease("INTACT02", 4000),
                                         lease("NEWER003", 5000)};
  const std::string intactText = rel::recordText(20, 0, port, intact);
  const std::string newerText = rel::recordText(20, 0, port, newer);
  const std::string temporary = rel::serverRecordName + std::string(".record.tmp");
  const std::string output = outputPath("leftovers");
  std::filesystem::remove(output);

  for (const LeftoverCase& c : leftoverCases) {
    state.writeRecord(intactText);
    const std::string leftover = c.make(newerText);
    {
      std::ofstream(state.path() + "/" + temporary, std::ios::binary) << leftover;
    }
    std::optional<rel::ServerProcess> server;
    ASSERT_GE(startServer(server, port, output), 0) << c.name << "\n" << server->output();
    const std::optional<rel::StatusPage> page = statusPage(port);
    ASSERT_TRUE(page) << c.name;
    EXPECT_TRUE(pageShows(*page, intact)) << c.name;

    // The next change saves over the leftover.
    const std::optional<std::string> body = rel::replyBody(
        rel::exchange(port, rel::grantRequestV2("AFTER004", "after", "PC", "7.1")).bytes);
    EXPECT_TRUE(body && rel::parseGrant(*body)) << c.name;
    server->killHard();
    const rel::StrictRecord record = rel::readRecordStrictly(
        state.fileBytes(rel::serverRecordName + std::string(".record")));
    ASSERT_TRUE(record.valid) << c.name << ": " << record.problem;
    std::vector<std::string> ids;
    for (const vorn::TokenLease& l : state.leasesAfterRestart()) ids.push_back(l.tokenId);
    EXPECT_EQ(ids, (std::vector<std::string>{"INTACT01", "INTACT02", "AFTER004"})) << c.name;
    EXPECT_FALSE(std::filesystem::exists(state.path() + "/" + temporary)) << c.name;
    rel::figure("leftover \"" + std::string(c.name) + "\" (" + std::to_string(leftover.size()) +
                    " bytes)",
                "record loaded, next save replaced the leftover");
  }
}

}  // namespace
