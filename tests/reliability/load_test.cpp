// Load: 500 simulated clients against a pool of 400 tokens for 20 seconds, each on a
// thread of its own, every request on a new connection as real clients do. A client
// without a token asks for one with an identifier never used before; a client with a
// token renews it, now and then asks again under the same identifier (which replaces
// its lease), or stops renewing (its lease then runs out). The server runs in this
// process on its real start path, so that the token table can be sampled under its
// lock; its clock runs 120 times faster than real time, so that leases run out and
// tokens change hands within the run.
//
// Each client keeps what it knows of its leases: the identifier, the grant time, and
// bounds of the expiry (a renewal sets it from the server's clock at some moment
// between the client's send and its receipt). At the end the token table, the status
// page, the record on disk and the clients' knowledge must agree lease by lease.
//
// The state directory is on tmpfs when there is one: every grant and renewal rewrites
// the record with fsync, which on this machine's disk allows some 50 saves a second;
// on tmpfs the test measures the server's own work rather than the disk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "http/web_server.h"
#include "platform/clock.h"
#include "http/server_start.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "tokens/token_table.h"
#include "tests/reliability/http_client.h"
#include "tests/reliability/test_support.h"
#include "tests/support/free_port.h"
#include "tokens/grant_text.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int clientCount = 500;
constexpr int poolSize = 400;
constexpr auto runTime = 20s;
// Simulated seconds per real second.
constexpr std::int64_t clockRate = 120;
// The server's date setting: 2026-12-31, day 20818.
constexpr std::int64_t dateValue = 1798675200;
constexpr std::int32_t dayNumber = 20818;
constexpr std::int64_t firstLeaseSeconds = 2 * 3600;
constexpr std::int64_t renewalSeconds = 900;
// Real time a holder waits between two of its requests: 18 to 108 simulated seconds,
// well inside the 300 seconds the protocol asks for.
constexpr int holdMinMs = 150, holdMaxMs = 900;
// A client without a token asks again after this long.
constexpr int retryMinMs = 100, retryMaxMs = 400;
// Of a holder's requests: this share stops renewing, this share asks again.
constexpr double abandonShare = 0.04, regrantShare = 0.08;

const char storeBase[] = "Reliability Load";
const char storeName[] = "reliability_load";

// A lease as the client that asked for it knows it.
struct KnownLease {
  enum State {
    held,       // renewed by its client
    abandoned,  // no longer renewed: runs out at its expiry
    replaced,   // a later grant under the same identifier took its place
    lapsed,     // ran out before a renewal reached the server
    unknown,    // its fate cannot be told from the client's side
  };
  std::string tokenId;
  std::int64_t issuedAt = 0;
  std::int64_t expiryLow = 0, expiryHigh = 0;  // the expiry lies in [low, high]
  std::string login, computer, version;
  State state = held;
};

struct ClientLog {
  std::vector<KnownLease> leases;
  std::vector<double> latenciesMs;
  long grants = 0, noTokens = 0, renewals = 0, regrants = 0, regrantsRefused = 0,
       abandons = 0, lapses = 0, uncertain = 0, transportFailures = 0, badGrants = 0;
  std::string firstProblem;
};

struct Shared {
  int port = 0;
  std::string serverId;
  std::atomic<bool> stop{false};
  std::atomic<int> holding{0};
  std::atomic<int> mostHolding{0};
};

void noteMax(std::atomic<int>& most, int value) {
  int seen = most.load();
  while (value > seen && !most.compare_exchange_weak(seen, value)) {
  }
}

std::string tokenIdFor(int client, int counter) {
  char id[16];
  std::snprintf(id, sizeof id, "L%03X%04X", client, counter & 0xFFFF);
  return id;
}

void runClient(int index, Shared& shared, ClientLog& log) {
  std::mt19937 random(static_cast<unsigned>(index) * 7919u + 17u);
  const auto between = [&random](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  // Every fifth client speaks protocol version 1, which carries no computer or version.
  const bool versionOne = index % 5 == 0;
  const std::string login = "user" + std::to_string(index);
  const std::string computer = versionOne ? "" : "PC-" + std::to_string(index);
  const std::string version = versionOne ? "" : "7.1";
  int counter = 0;
  long heldAt = -1;  // index in log.leases of the lease held, or -1
  bool renewedSinceGrant = false;

  const auto problem = [&log](const std::string& what) {
    if (log.firstProblem.empty()) log.firstProblem = what;
  };
  const auto letGo = [&] {
    heldAt = -1;
    shared.holding.fetch_sub(1);
  };
  // Sends a grant for `tokenId`; returns the reply body, or nothing after a failure.
  const auto ask = [&](const std::string& tokenId, std::int64_t& sent, std::int64_t& received) {
    const std::string request = versionOne ? rel::grantRequestV1(tokenId, login)
                                           : rel::grantRequestV2(tokenId, login, computer, version);
    sent = platform::currentTime();
    const rel::Exchange reply = rel::exchange(shared.port, request);
    received = platform::currentTime();
    log.latenciesMs.push_back(reply.seconds * 1000);
    const std::optional<std::string> body = rel::replyBody(reply.bytes);
    if (!body) {
      ++log.transportFailures;
      problem("grant " + tokenId + " got no whole reply: \"" + reply.bytes.substr(0, 80) + "\"");
    }
    return body;
  };
  // Takes a grant reply for `tokenId` into the log as the lease now held.
  const auto take = [&](const std::string& tokenId, const std::string& body, std::int64_t sent,
                        std::int64_t received) {
    const std::optional<rel::Grant> grant = rel::parseGrant(body);
    if (!grant || grant->code != rel::expectedGrantCode(tokenId, dayNumber) ||
        grant->serverVersion != "VORN_v1.0.0" || grant->serverId != shared.serverId ||
        grant->issuedAt < sent || grant->issuedAt > received) {
      ++log.badGrants;
      problem("grant " + tokenId + " answered \"" + body.substr(0, 80) + "\"");
      log.leases.push_back({tokenId, 0, 0, 0, login, computer, version, KnownLease::unknown});
      return;
    }
    log.leases.push_back({tokenId, grant->issuedAt, grant->issuedAt + firstLeaseSeconds,
                          received + firstLeaseSeconds, login, computer, version,
                          KnownLease::held});
    heldAt = static_cast<long>(log.leases.size()) - 1;
    renewedSinceGrant = false;
    noteMax(shared.mostHolding, shared.holding.fetch_add(1) + 1);
  };

  while (!shared.stop.load()) {
    std::int64_t sent = 0, received = 0;
    if (heldAt < 0) {
      const std::string tokenId = tokenIdFor(index, counter++);
      const std::optional<std::string> body = ask(tokenId, sent, received);
      if (!body) {
        log.leases.push_back({tokenId, 0, 0, 0, login, computer, version, KnownLease::unknown});
      } else if (*body == "NOTOKEN") {
        ++log.noTokens;
        std::this_thread::sleep_for(std::chrono::milliseconds(between(retryMinMs, retryMaxMs)));
      } else {
        ++log.grants;
        take(tokenId, *body, sent, received);
      }
      continue;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(between(holdMinMs, holdMaxMs)));
    if (shared.stop.load()) break;
    const double choice = std::uniform_real_distribution<double>(0, 1)(random);
    KnownLease& lease = log.leases[static_cast<std::size_t>(heldAt)];

    if (choice < abandonShare && renewedSinceGrant) {
      lease.state = KnownLease::abandoned;
      ++log.abandons;
      letGo();
    } else if (choice < abandonShare + regrantShare) {
      const std::string tokenId = lease.tokenId;
      const std::optional<std::string> body = ask(tokenId, sent, received);
      // Whatever the answer, a grant request removes the earlier lease of its
      // identifier before it looks for a free token.
      KnownLease& old = log.leases[static_cast<std::size_t>(heldAt)];
      old.state = body ? KnownLease::replaced : KnownLease::unknown;
      letGo();
      if (!body) continue;
      if (*body == "NOTOKEN") {
        ++log.regrantsRefused;
      } else {
        ++log.regrants;
        take(tokenId, *body, sent, received);
      }
    } else {
      const std::string request =
          rel::renewalRequest(lease.tokenId, shared.serverId, lease.issuedAt);
      sent = platform::currentTime();
      const rel::Exchange reply = rel::exchange(shared.port, request);
      received = platform::currentTime();
      log.latenciesMs.push_back(reply.seconds * 1000);
      const std::optional<std::string> body = rel::replyBody(reply.bytes);
      KnownLease& renewed = log.leases[static_cast<std::size_t>(heldAt)];
      if (!body || *body != "OK") {
        ++log.transportFailures;
        problem("renewal of " + renewed.tokenId + " answered \"" + reply.bytes.substr(0, 80) + "\"");
        renewed.state = KnownLease::unknown;
        letGo();
      } else if (renewed.expiryLow >= received) {
        // Still valid whenever the server handled it: extended from the server's
        // clock at that moment.
        renewed.expiryLow = sent + renewalSeconds;
        renewed.expiryHigh = received + renewalSeconds;
        renewedSinceGrant = true;
        ++log.renewals;
      } else if (renewed.expiryHigh < sent) {
        renewed.state = KnownLease::lapsed;
        ++log.lapses;
        letGo();
      } else {
        renewed.state = KnownLease::unknown;
        ++log.uncertain;
        letGo();
      }
    }
  }
}

// A lease's comparable content: everything the record keeps.
using LeaseKey = std::tuple<std::string, std::int64_t, std::int64_t, std::string, std::string,
                            std::string, std::string>;
LeaseKey keyOf(const vorn::TokenLease& l) {
  return {l.tokenId, l.issuedAt, l.expiresAt, l.login, l.ip, l.computer, l.appVersion};
}

using RowKey = std::tuple<std::string, std::string, std::string, std::string, std::string,
                          std::string>;

TEST(Load, FiveHundredClientsShareFourHundredTokensAndEveryViewAgrees) {
  const std::string parent = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  rel::StateDirectory state(parent);
  Shared shared;
  shared.port = freePort();
  ASSERT_GT(shared.port, 0);
  state.writeRecord(rel::recordText(poolSize, dateValue, shared.port, {}), storeName);
  // 500 client sockets and as many on the server side live in this process at once.
  ASSERT_GE(rel::raiseOwnFileLimit(4096), 2 * clientCount + 256);

  const std::int64_t clockStart = platform::currentTime();
  platform::setTestClock(clockStart);
  const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  Data data(storeBase, "load", *store);
  ASSERT_EQ(data.tokenCount, poolSize);
  ASSERT_EQ(data.port, shared.port);
  vorn::TokenTable tokenTable(data, data.takeLoadedLeases());
  shared.serverId = tokenTable.serverIdentifier();
  std::unique_ptr<vorn::web_server> server = vorn::startServer(data, tokenTable);
  ASSERT_TRUE(server);

  // The simulated clock.
  std::atomic<bool> clockStop{false};
  const Clock::time_point realStart = Clock::now();
  std::thread ticker([&] {
    while (!clockStop.load()) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - realStart);
      platform::setTestClock(clockStart + elapsed.count() * clockRate / 1000);
      std::this_thread::sleep_for(2ms);
    }
  });

  // Samples of the table, under its lock, and of the status page, over the wire.
  std::atomic<long> tableSamples{0}, mostInTable{0}, pageSamples{0}, mostOnPage{0},
      badPages{0};
  std::thread tableSampler([&] {
    while (!shared.stop.load()) {
      long size = 0;
      {
        tokenTable.read(false, [&](const vorn::LeaseList& leases) {
          size = static_cast<long>(leases.size());
        });
      }
      if (size > mostInTable.load()) mostInTable.store(size);
      ++tableSamples;
      std::this_thread::sleep_for(10ms);
    }
  });
  std::thread pageSampler([&] {
    while (!shared.stop.load()) {
      const rel::Exchange reply = rel::exchange(shared.port, rel::statusPageRequest());
      const std::optional<std::string> body = rel::replyBody(reply.bytes);
      const std::optional<rel::StatusPage> page =
          body ? rel::parseStatusPage(*body) : std::nullopt;
      if (!page || static_cast<long>(page->rows.size()) != page->inUse ||
          page->inUse + page->remaining != poolSize) {
        ++badPages;
      } else {
        if (page->inUse > mostOnPage.load()) mostOnPage.store(page->inUse);
        ++pageSamples;
      }
      std::this_thread::sleep_for(200ms);
    }
  });

  std::vector<ClientLog> logs(clientCount);
  std::vector<std::thread> clients;
  for (int i = 0; i < clientCount; ++i) {
    clients.emplace_back(runClient, i, std::ref(shared), std::ref(logs[i]));
  }
  std::this_thread::sleep_for(runTime);
  shared.stop.store(true);
  for (std::thread& client : clients) client.join();
  const double realSeconds = std::chrono::duration<double>(Clock::now() - realStart).count();
  tableSampler.join();
  pageSampler.join();
  clockStop.store(true);
  ticker.join();

  // The moment of the comparison: the first from now on at which no lease's expiry is
  // in doubt (a renewal's bounds straddling it), so that every lease the clients know
  // of is certainly alive or certainly gone.
  std::map<std::string, const KnownLease*> lastOfId;
  ClientLog total;
  std::vector<double> latencies;
  for (const ClientLog& log : logs) {
    for (const KnownLease& lease : log.leases) lastOfId[lease.tokenId] = &lease;
    total.grants += log.grants;
    total.noTokens += log.noTokens;
    total.renewals += log.renewals;
    total.regrants += log.regrants;
    total.regrantsRefused += log.regrantsRefused;
    total.abandons += log.abandons;
    total.lapses += log.lapses;
    total.uncertain += log.uncertain;
    total.transportFailures += log.transportFailures;
    total.badGrants += log.badGrants;
    if (total.firstProblem.empty()) total.firstProblem = log.firstProblem;
    latencies.insert(latencies.end(), log.latenciesMs.begin(), log.latenciesMs.end());
  }
  std::int64_t compareAt = platform::currentTime();
  for (bool doubtful = true; doubtful;) {
    doubtful = false;
    for (const auto& [id, lease] : lastOfId) {
      if ((lease->state == KnownLease::held || lease->state == KnownLease::abandoned) &&
          lease->expiryLow < compareAt && compareAt <= lease->expiryHigh) {
        compareAt = lease->expiryHigh + 1;
        doubtful = true;
      }
    }
  }
  platform::setTestClock(compareAt);

  // The status page (its request purges what has run out), then the table.
  const std::optional<std::string> pageBody =
      rel::replyBody(rel::exchange(shared.port, rel::statusPageRequest()).bytes);
  ASSERT_TRUE(pageBody);
  const std::optional<rel::StatusPage> page = rel::parseStatusPage(*pageBody);
  ASSERT_TRUE(page);
  std::vector<vorn::TokenLease> table;
  tokenTable.read(true, [&](const vorn::LeaseList& leases) { table = leases.toVector(); });
  server.reset();
  // A clean stop writes the whole record, with an empty journal after it.
  ASSERT_TRUE(tokenTable.saveState());
  platform::clearTestClock();

  const rel::StrictRecord record =
      rel::readRecordStrictly(state.fileBytes(std::string(storeName) + ".record"));
  ASSERT_TRUE(record.valid) << record.problem;
  Data reloaded(storeBase, "reloaded", *store);
  const std::vector<vorn::TokenLease> reloadedLeases = reloaded.takeLoadedLeases().toVector();

  const double requests = static_cast<double>(latencies.size());
  rel::figure("clients / pool", std::to_string(clientCount) + " / " + std::to_string(poolSize));
  rel::figure("run time (s)", rel::fixed(realSeconds, 1));
  rel::figure("simulated time (s)", std::to_string(compareAt - clockStart));
  rel::figure("requests by clients", std::to_string(latencies.size()));
  rel::figure("requests per second", rel::fixed(requests / realSeconds, 0));
  rel::figure("grants to new identifiers", std::to_string(total.grants));
  rel::figure("grants under a held identifier (replacing)", std::to_string(total.regrants));
  rel::figure("NOTOKEN answers", std::to_string(total.noTokens + total.regrantsRefused));
  rel::figure("renewals", std::to_string(total.renewals));
  rel::figure("leases given up (left to run out)", std::to_string(total.abandons));
  rel::figure("leases that ran out before their renewal", std::to_string(total.lapses));
  rel::figure("renewals whose effect was in doubt", std::to_string(total.uncertain));
  rel::figure("requests without a whole reply", std::to_string(total.transportFailures));
  rel::figure("latency p50 / p99 / max (ms)",
              rel::fixed(rel::percentile(latencies, 50), 1) + " / " +
                  rel::fixed(rel::percentile(latencies, 99), 1) + " / " +
                  rel::fixed(rel::percentile(latencies, 100), 1));
  rel::figure("table samples / most leases seen", std::to_string(tableSamples.load()) + " / " +
                                                      std::to_string(mostInTable.load()));
  rel::figure("status page samples / most in use",
              std::to_string(pageSamples.load()) + " / " + std::to_string(mostOnPage.load()));
  rel::figure("most clients holding a token at once", std::to_string(shared.mostHolding.load()));
  rel::figure("leases at the end (table, page, record)",
              std::to_string(table.size()) + ", " + std::to_string(page->rows.size()) + ", " +
                  std::to_string(record.leases.size()));

  EXPECT_EQ(total.transportFailures, 0) << total.firstProblem;
  EXPECT_EQ(total.badGrants, 0) << total.firstProblem;
  EXPECT_EQ(badPages.load(), 0);
  EXPECT_LE(mostInTable.load(), poolSize);
  EXPECT_LE(mostOnPage.load(), poolSize);
  EXPECT_LE(shared.mostHolding.load(), poolSize);
  EXPECT_GT(total.noTokens, 0) << "the pool never ran out: the load did not contend";
  EXPECT_GT(total.abandons, 0);

  // The page shows the table.
  std::multiset<RowKey> tableRows, pageRows;
  for (const vorn::TokenLease& l : table) {
    tableRows.insert({l.tokenId, l.computer, l.ip, l.login, l.appVersion,
                      rel::expiryText(l.expiresAt)});
  }
  for (const rel::StatusRow& r : page->rows) {
    pageRows.insert({r.token, r.computer, r.ip, r.login, r.version, r.expires});
  }
  EXPECT_EQ(page->inUse, static_cast<long>(table.size()));
  EXPECT_TRUE(tableRows == pageRows) << "the status page differs from the token table";

  // The record holds the table (and, at most, leases that ran out after its last save:
  // a status page request purges without saving).
  std::set<LeaseKey> tableKeys, recordKeys, reloadedKeys;
  for (const vorn::TokenLease& l : table) tableKeys.insert(keyOf(l));
  for (const vorn::TokenLease& l : record.leases) {
    if (!l.isExpiredAt(compareAt)) recordKeys.insert(keyOf(l));
  }
  for (const vorn::TokenLease& l : reloadedLeases) {
    if (!l.isExpiredAt(compareAt)) reloadedKeys.insert(keyOf(l));
  }
  EXPECT_EQ(tableKeys.size(), table.size()) << "a lease appears twice in the table";
  EXPECT_TRUE(recordKeys == tableKeys) << "the record differs from the token table";
  EXPECT_TRUE(reloadedKeys == tableKeys) << "the reloaded record differs from the token table";
  EXPECT_EQ(record.tokenCount, poolSize);

  // The table holds exactly what the clients know to be alive.
  long expectedAlive = 0, missing = 0, unexpected = 0, wrong = 0, inDoubt = 0;
  std::string example;
  std::map<std::string, const vorn::TokenLease*> tableById;
  for (const vorn::TokenLease& l : table) tableById[l.tokenId] = &l;
  for (const auto& [id, lease] : lastOfId) {
    const auto inTable = tableById.find(id);
    const bool present = inTable != tableById.end();
    const bool mayLive =
        lease->state == KnownLease::held || lease->state == KnownLease::abandoned;
    if (lease->state == KnownLease::unknown) {
      ++inDoubt;
    } else if (mayLive && lease->expiryLow >= compareAt) {
      ++expectedAlive;
      if (!present) {
        ++missing;
        if (example.empty()) example = "missing from the table: " + id;
      } else {
        const vorn::TokenLease& t = *inTable->second;
        if (t.issuedAt != lease->issuedAt || t.expiresAt < lease->expiryLow ||
            t.expiresAt > lease->expiryHigh || t.login != lease->login ||
            t.computer != lease->computer || t.appVersion != lease->version ||
            t.ip != "127.0.0.1") {
          ++wrong;
          if (example.empty()) example = "lease " + id + " differs from what its client knows";
        }
      }
    } else if (present) {
      ++unexpected;
      if (example.empty()) example = "in the table though gone for its client: " + id;
    }
  }
  for (const vorn::TokenLease& l : table) {
    if (lastOfId.count(l.tokenId) == 0) {
      ++unexpected;
      if (example.empty()) example = "a lease no client asked for: " + l.tokenId;
    }
  }
  rel::figure("leases the clients know alive at the end", std::to_string(expectedAlive));
  rel::figure("leases missing / unexpected / different / in doubt",
              std::to_string(missing) + " / " + std::to_string(unexpected) + " / " +
                  std::to_string(wrong) + " / " + std::to_string(inDoubt));
  EXPECT_EQ(missing, 0) << example;
  EXPECT_EQ(unexpected, 0) << example;
  EXPECT_EQ(wrong, 0) << example;
}

}  // namespace
