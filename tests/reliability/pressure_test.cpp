// Clients that press on the server's memory and its table through what they are allowed
// to send: texts of any length, thousands of distinct clients turned away within one
// minute, and browsers or scripts fetching the status page of a large pool in a loop.
// Each runs the server program on a fresh state directory and measures its peak
// resident memory (VmHWM) and a well-behaved client's grants meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "state/token_lease.h"
#include "tests/reliability/http_client.h"
#include "tests/reliability/server_process.h"
#include "tests/reliability/test_support.h"
#include "tests/support/free_port.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A lease as an older server, or this one, wrote it into the record.
vorn::TokenLease storedLease(const std::string& tokenId, const std::string& login,
                             const std::string& computer, const std::string& version) {
  vorn::TokenLease lease;
  lease.tokenType = 4;
  lease.leaseHours = 2;
  lease.tokenId = tokenId;
  lease.login = login;
  lease.ip = "10.0.0.9";
  lease.issuedAt = now();
  lease.expiresAt = now() + 7200;
  lease.computer = computer;
  lease.appVersion = version;
  return lease;
}

// The record text with `requiredVersion` as the application version every grant needs.
std::string recordRequiring(const std::string& record, const std::string& requiredVersion) {
  const std::string tail = "||127.0.0.1";
  return record.substr(0, record.size() - tail.size()) + "|" + requiredVersion + "|127.0.0.1";
}

class PressureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freePort();
    ASSERT_GT(port_, 0);
  }

  // Starts the server program on `record`.
  void start(const std::string& record) {
    state_.writeRecord(record);
    server_.emplace(std::string(VORN_RELIABILITY_OUT) + "/pressure-server-output.txt");
    ASSERT_TRUE(server_->started() && server_->waitUntilServing(port_, 60s)) << server_->output();
  }

  std::optional<std::string> body(const std::string& request, int timeoutMs = 15000) {
    return rel::replyBody(rel::exchange(port_, request, timeoutMs).bytes);
  }

  long peakKb() { return rel::procStatusValue(server_->pid(), "VmHWM"); }

  std::string usageLog() const {
    return state_.fileBytes(rel::serverRecordName + std::string(".usage.jsonl"));
  }

  rel::StateDirectory state_;
  int port_ = 0;
  std::optional<rel::ServerProcess> server_;
};

// A 60,000-byte login, sent by a client and left in a record by an older server, is
// kept at its documented length everywhere: the grant is made, and the status page, the
// record and the usage log hold the cut text.
TEST_F(PressureTest, ALongLoginIsCutInTheGrantThePageTheRecordAndTheUsageLog) {
  const std::string longLogin(60000, 'L');
  const std::string cut = longLogin.substr(0, vorn::maxLoginLength);
  // Two tokens: the lease of the old record and the new grant; a third client is
  // turned away.
  start(rel::recordText(2, 0, port_, {storedLease("OLDREC", longLogin, "PC9", "7.1")}));

  const std::optional<std::string> granted =
      body(rel::grantRequestV2("NEWLONG", longLogin, "PC7", "7.1"));
  ASSERT_TRUE(granted && rel::parseGrant(*granted)) << granted.value_or("no answer");
  EXPECT_EQ(body(rel::grantRequestV2("REFUSED", longLogin, "PC8", "7.1")), "NOTOKEN");

  const std::optional<std::string> page = body(rel::statusPageRequest());
  ASSERT_TRUE(page);
  const std::optional<rel::StatusPage> parsed = rel::parseStatusPage(*page);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->rows.size(), 2u);
  for (const rel::StatusRow& row : parsed->rows) EXPECT_EQ(row.login, cut) << row.token;
  EXPECT_LT(page->size(), 4096u);

  server_->stop();
  const rel::StrictRecord record =
      rel::readRecordStrictly(state_.fileBytes(rel::serverRecordName + std::string(".record")));
  ASSERT_TRUE(record.valid) << record.problem;
  ASSERT_EQ(record.leases.size(), 2u);
  for (const vorn::TokenLease& lease : record.leases) EXPECT_EQ(lease.login, cut) << lease.tokenId;

  std::size_t linesWithLogin = 0;
  std::istringstream lines(usageLog());
  for (std::string text; std::getline(lines, text);) {
    EXPECT_LT(text.size(), 1024u) << text.substr(0, 100);
    const nlohmann::json line = nlohmann::json::parse(text);
    if (line.contains("login")) {
      EXPECT_EQ(line["login"], cut) << line["event"];
      ++linesWithLogin;
    }
    if (line.contains("leases")) {
      for (const auto& held : line["leases"]) EXPECT_EQ(held["login"], cut) << line["event"];
    }
  }
  EXPECT_EQ(linesWithLogin, 2u);  // the grant and the folded refusal
}

// Ten thousand clients, each with an identifier, login, computer and version of its
// own and texts of 4,000 bytes each, turned away within one minute, half for the full
// pool and half for their version, while a well-behaved client holds the one token and
// asks for it again and again.
TEST_F(PressureTest, TenThousandDistinctRefusedClientsInAMinuteKeepTheServerSmall) {
  constexpr int refusedClients = 10000;
  constexpr int senders = 8;
  constexpr long growthCeilingKb = 64 * 1024;
  start(recordRequiring(rel::recordText(1, 0, port_, {}), "9.9"));
  const long startKb = peakKb();
  const std::string padding(4000 - 8, 'x');
  // The one token is held before the others come: they are all turned away.
  ASSERT_TRUE(rel::parseGrant(body(rel::grantRequestV2("GOOD", "good", "PC", "9.9")).value_or("")));

  std::atomic<int> next{0};
  std::atomic<int> refused{0};
  std::atomic<int> otherAnswers{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&] {
      for (int i = next++; i < refusedClients; i = next++) {
        char id[16];
        std::snprintf(id, sizeof id, "R%07d", i);
        const std::string version = i % 2 == 0 ? "9.9" : "8." + std::to_string(i) + padding;
        const std::optional<std::string> answer =
            body(rel::grantRequestV2(id, std::string(id) + padding, std::string(id) + padding,
                                     version));
        (answer == "NOTOKEN" || answer == "REFUSED" ? refused : otherAnswers)++;
      }
    });
  }
  std::vector<double> grantMs;
  while (next < refusedClients) {
    const Clock::time_point sent = Clock::now();
    const std::optional<std::string> answer = body(rel::grantRequestV2("GOOD", "good", "PC", "9.9"));
    grantMs.push_back(msSince(sent));
    EXPECT_TRUE(answer && rel::parseGrant(*answer)) << answer.value_or("no answer");
  }
  for (std::thread& t : threads) t.join();
  const long endKb = peakKb();

  EXPECT_EQ(refused, refusedClients);
  EXPECT_EQ(otherAnswers, 0);
  EXPECT_LT(endKb - startKb, growthCeilingKb);
  EXPECT_LT(rel::percentile(grantMs, 100), 1000.0);
  rel::figure("distinct refused clients (texts of 4,000 bytes)", std::to_string(refused.load()));
  rel::figure("server peak resident before / after (MiB)",
              rel::fixed(startKb / 1024.0, 1) + " / " + rel::fixed(endKb / 1024.0, 1));
  rel::figure("well-behaved grants meanwhile / p99 / max (ms)",
              std::to_string(grantMs.size()) + " / " + rel::fixed(rel::percentile(grantMs, 99), 1) +
                  " / " + rel::fixed(rel::percentile(grantMs, 100), 1));
}

// Four clients fetch the status page of 100,000 leases in a loop while a well-behaved
// client asks for its token again and again: its grants wait for the copy of the
// table, not for the formatting of the pages.
TEST_F(PressureTest, StatusPagesOfAHundredThousandLeasesLeaveGrantsFast) {
  constexpr int leaseCount = 100000;
  constexpr int pageClients = 4;
  constexpr auto duration = 10s;
  std::vector<vorn::TokenLease> leases;
  leases.reserve(leaseCount);
  for (int i = 0; i < leaseCount; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "P%07d", i);
    leases.push_back(storedLease(id, "user" + std::to_string(i % 5000),
                                 "PC-" + std::to_string(i % 3000), "7.1"));
  }
  start(rel::recordText(leaseCount + 10, 0, port_, leases));
  const long startKb = peakKb();

  std::atomic<bool> stop{false};
  std::atomic<int> pages{0};
  std::atomic<int> pagesUnanswered{0};
  std::vector<double> pageMs;
  std::vector<std::thread> fetchers;
  std::vector<std::vector<double>> pageTimes(pageClients);
  for (int c = 0; c < pageClients; ++c) {
    fetchers.emplace_back([&, c] {
      while (!stop) {
        const Clock::time_point sent = Clock::now();
        const std::optional<std::string> page = body(rel::statusPageRequest(), 60000);
        if (!page) {
          ++pagesUnanswered;
          continue;
        }
        pageTimes[static_cast<std::size_t>(c)].push_back(msSince(sent));
        ++pages;
      }
    });
  }
  std::vector<double> grantMs;
  const Clock::time_point until = Clock::now() + duration;
  while (Clock::now() < until) {
    const Clock::time_point sent = Clock::now();
    const std::optional<std::string> answer = body(rel::grantRequestV2("GOOD", "good", "PC", "7.1"));
    grantMs.push_back(msSince(sent));
    EXPECT_TRUE(answer && rel::parseGrant(*answer)) << answer.value_or("no answer");
  }
  stop = true;
  for (std::thread& t : fetchers) t.join();
  for (const std::vector<double>& times : pageTimes) pageMs.insert(pageMs.end(), times.begin(), times.end());
  const long endKb = peakKb();

  const double p99 = rel::percentile(grantMs, 99);
  EXPECT_LT(p99, 100.0);
  EXPECT_GT(pages, pageClients) << "the pages were fetched";
  rel::figure("leases in the table / page fetchers", std::to_string(leaseCount) + " / " +
                                                         std::to_string(pageClients));
  rel::figure("pages served / unanswered (no turn)",
              std::to_string(pages.load()) + " / " + std::to_string(pagesUnanswered.load()));
  rel::figure("page time p50 / max (ms)", rel::fixed(rel::percentile(pageMs, 50), 0) + " / " +
                                               rel::fixed(rel::percentile(pageMs, 100), 0));
  rel::figure("grants / p50 / p99 / max (ms)",
              std::to_string(grantMs.size()) + " / " + rel::fixed(rel::percentile(grantMs, 50), 1) +
                  " / " + rel::fixed(p99, 1) + " / " + rel::fixed(rel::percentile(grantMs, 100), 1));
  rel::figure("server peak resident before / with the pages (MiB)",
              rel::fixed(startKb / 1024.0, 1) + " / " + rel::fixed(endKb / 1024.0, 1));
}

}  // namespace
