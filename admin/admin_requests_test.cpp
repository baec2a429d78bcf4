// The administrator's requests, answered in the process on a state in memory: what
// each does to the running table and to the saved state, and that a request that is
// not understood changes nothing.
#include "admin/admin_requests.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "admin/setting_change.h"
#include "platform/clock.h"
#include "state/data.h"
#include "tests/support/test_state.h"
#include "tokens/token_table.h"

namespace {

using nlohmann::json;

// Every test lease has the same login, address, computer and version, and runs for two hours from
// now.
vorn::TokenLease leaseOf(const std::string& tokenId) {
  const std::int64_t now = platform::currentTime();
  return vorn::TokenLease(4, 2, 0, tokenId, "ann", "10.0.0.7", now, now + 7200, "PC7", "6.0");
}

// The fixture starts with a pool of two tokens, so a third grant is refused until the pool grows
// or a lease ends.
class AdminRequests : public ::testing::Test {
 protected:
  AdminRequests() {
    state.data.tokenCount = 2;
    state.data.port = 8080;
    state.data.listenAddress = anyAddressText;
  }

  // Every answer has to be exactly one line: its only newline is its last byte.
  json ask(const std::string& line) {
    const std::string answer = vorn::answerAdminRequest(line, context, "uid 0 (root), pid 1");
    EXPECT_EQ(answer.find('\n'), answer.size() - 1) << "one line: " << answer;
    return json::parse(answer);
  }
  json ask(const json& request) { return ask(request.dump()); }

  // A false result means the table refused the lease, for example because the pool is full.
  bool grant(const std::string& tokenId) {
    std::string grantText;
    return state.table().acquireToken(leaseOf(tokenId), grantText);
  }

  // The state as a server starting now would load it.
  std::unique_ptr<Data> reloaded() {
    // A fresh Data on the same store shows what was actually saved, not what is held in memory.
    return std::make_unique<Data>("VORN Token Server", "", state.store);
  }

  TestState state;
  // The metrics text is fixed, so the metrics test can compare it byte for byte.
  vorn::AdminContext context{state.data, state.table(), [] { return std::string("vorn_x 1\n"); },
                             8080, anyAddressText};
};

TEST_F(AdminRequests, RequestsNotUnderstoodGetAnErrorAndChangeNothing) {
  ASSERT_TRUE(grant("A1"));
  // A saved record is needed first, so that the test can show the failed requests leave it
  // unchanged.
  ASSERT_TRUE(state.table().saveState());
  // The record and the write count are taken now; no write at all may follow, not even one of the
  // same bytes.
  const std::string record = state.record();
  const std::size_t writes = state.store.writes();
  // Each case fails at a different check: parsing, the object test, the command, a member's type,
  // or checkSetting's ranges and names.
  const std::string cases[] = {
      "",
      "show",
      "{\"command\": \"show\"",
      "[\"show\"]",
      "{}",
      "{\"command\": 5}",
      "{\"command\": \"shutdown\"}",
      "{\"command\": \"release\"}",
      "{\"command\": \"release\", \"token\": 7}",
      "{\"command\": \"set\", \"setting\": \"pool\"}",
      "{\"command\": \"set\", \"setting\": \"pool\", \"value\": 12}",
      "{\"command\": \"set\", \"setting\": \"pool\", \"value\": \"-1\"}",
      "{\"command\": \"set\", \"setting\": \"port\", \"value\": \"25\"}",
      "{\"command\": \"set\", \"setting\": \"colour\", \"value\": \"red\"}",
      std::string("\xff\xfe\x00\x1b[2J{\"command\":\"release\",\"token\":\"A1\"}", 36),
  };
  for (const std::string& line : cases) {
    const json answer = ask(line);
    EXPECT_EQ(answer.value("ok", true), false) << line;
    EXPECT_NE(answer.value("error", ""), "") << line;
  }
  // Neither the record nor the number of writes changes, and neither do the pool or the lease in
  // memory.
  EXPECT_EQ(state.record(), record);
  EXPECT_EQ(state.store.writes(), writes);
  EXPECT_EQ(state.data.tokenCount, 2);
  EXPECT_EQ(state.leases().size(), 1u);
}

TEST_F(AdminRequests, SettingsTakeEffectInTheRunningTableAndAreSaved) {
  ASSERT_TRUE(grant("A1"));
  ASSERT_TRUE(grant("B2"));
  // The pool of two is full, so this grant is refused; the pool change that follows is what lets
  // C3 through.
  EXPECT_FALSE(grant("C3"));

  json answer = ask({{"command", "set"}, {"setting", "pool"}, {"value", "3"}});
  EXPECT_TRUE(answer.value("ok", false)) << answer;
  EXPECT_TRUE(answer.value("saved", false));
  EXPECT_FALSE(answer.value("nextStart", true));
  EXPECT_TRUE(grant("C3")) << "a grown pool lends at once";
  // The grown pool was saved as well as applied.
  EXPECT_EQ(reloaded()->tokenCount, 3);

  // Shrunk below the leases out: none is cut, the next grant waits.
  answer = ask({{"command", "set"}, {"setting", "pool"}, {"value", "1"}});
  EXPECT_EQ(answer.value("inUse", 0), 3);
  EXPECT_EQ(state.leases().size(), 3u);
  EXPECT_FALSE(grant("D4"));

  // Date and version go through the table, so grantTerms shows them at once.
  ask({{"command", "set"}, {"setting", "date"}, {"value", "2027-03-01"}});
  ask({{"command", "set"}, {"setting", "app-version"}, {"value", "7.0"}});
  const vorn::GrantTerms terms = state.table().grantTerms();
  EXPECT_EQ(terms.dateValue, 1803859200);
  EXPECT_EQ(terms.requiredAppVersion, "7.0");

  // Port and address are kept for the next start; the server keeps listening where it is.
  answer = ask({{"command", "set"}, {"setting", "port"}, {"value", "9090"}});
  EXPECT_TRUE(answer.value("nextStart", false));
  ask({{"command", "set"}, {"setting", "address"}, {"value", "127.0.0.1"}});
  ask({{"command", "set"}, {"setting", "metrics-listen"}, {"value", "127.0.0.1:9464"}});
  // One reload shows that every setting and all three leases were saved together.
  const std::unique_ptr<Data> next = reloaded();
  EXPECT_EQ(next->tokenCount, 1);
  EXPECT_EQ(next->dateValue, 1803859200);
  EXPECT_EQ(next->requiredAppVersion, "7.0");
  EXPECT_EQ(next->port, 9090);
  EXPECT_EQ(next->listenAddress, "127.0.0.1");
  EXPECT_EQ(next->settings.value(vorn::metricsListenSetting), "127.0.0.1:9464");
  EXPECT_EQ(next->takeLoadedLeases().size(), 3u);
  // Status gives the port the server listens on, 8080, not the stored 9090.
  EXPECT_EQ(ask(json{{"command", "status"}}).value("listeningPort", 0), 8080);
}

TEST_F(AdminRequests, AFailedSaveIsReportedAndTheChangeStaysInEffect) {
  // The store is set to fail a write, so the save that follows the change fails.
  state.store.failWrite(1);
  const json answer = ask({{"command", "set"}, {"setting", "pool"}, {"value", "5"}});
  EXPECT_TRUE(answer.value("ok", false));
  EXPECT_FALSE(answer.value("saved", true));
  // The new pool is still in effect in memory although its save failed.
  EXPECT_EQ(state.data.tokenCount, 5);
  const json status = ask(json{{"command", "status"}});
  // The failed save shows in the status as the time since saving failed.
  EXPECT_TRUE(status["savingFailedSince"].is_number()) << status;
}

TEST_F(AdminRequests, ReleaseEndsEveryLeaseOfTheIdentifierAtOnce) {
  ASSERT_TRUE(grant("A1"));
  ASSERT_TRUE(grant("B2"));
  json answer = ask({{"command", "release"}, {"token", "A1"}});
  EXPECT_EQ(answer.value("released", 0), 1) << answer;
  EXPECT_TRUE(answer.value("saved", false));
  // With a pool of two and A1 released, there is room for C3.
  EXPECT_TRUE(grant("C3")) << "the released token is lent to the next client";
  // The release was saved: the reloaded state holds B2 and C3.
  EXPECT_EQ(reloaded()->takeLoadedLeases().size(), 2u);

  // An unknown token is not an error; the answer says nothing was released.
  answer = ask({{"command", "release"}, {"token", "NOPE"}});
  EXPECT_TRUE(answer.value("ok", false));
  EXPECT_EQ(answer.value("released", 1), 0);
}

TEST_F(AdminRequests, ShowAndStatusDescribeTheRunningServer) {
  ASSERT_TRUE(grant("A1"));
  const json shown = ask(json{{"command", "show"}});
  ASSERT_TRUE(shown.value("ok", false)) << shown;
  EXPECT_EQ(shown["state"]["pool"], 2);
  ASSERT_EQ(shown["state"]["leases"].size(), 1u);
  const json& lease = shown["state"]["leases"][0];
  EXPECT_EQ(lease["token"], "A1");
  EXPECT_EQ(lease["login"], "ann");
  EXPECT_EQ(lease["computer"], "PC7");
  EXPECT_EQ(lease["appVersion"], "6.0");
  EXPECT_EQ(lease["ip"], "10.0.0.7");
  // The lease runs for 7200 seconds, so more than 7000 seconds are left straight after the grant.
  EXPECT_GT(lease["secondsLeft"].get<int>(), 7000);
  EXPECT_TRUE(shown["server"]["running"].get<bool>());

  const json status = ask(json{{"command", "status"}});
  EXPECT_EQ(status["inUse"], 1);
  EXPECT_EQ(status["pool"], 2);
  EXPECT_EQ(status["since"], state.data.startTime);
  EXPECT_TRUE(status["lastSaved"].is_number());
  EXPECT_TRUE(status["savingFailedSince"].is_null());

  EXPECT_EQ(ask(json{{"command", "metrics"}})["text"], "vorn_x 1\n");
}

TEST_F(AdminRequests, ClientTextsThatAreNotUtf8StillMakeValidJson) {
  const std::int64_t now = platform::currentTime();
  std::string grantText;
  // The login holds bytes that are not UTF-8, a newline and a quote.
  ASSERT_TRUE(state.table().acquireToken(
      vorn::TokenLease(4, 2, 0, "A1", "\xff\xfe\n\"}", "10.0.0.7", now, now + 7200, "", ""),
      grantText));
  // ask parses the answer, so a show that produced invalid JSON would fail here.
  const json shown = ask(json{{"command", "show"}});
  EXPECT_EQ(shown["state"]["leases"].size(), 1u);
}

// An identifier comes from a client, and the administrator may copy one from `show`:
// the log line of its release commands no terminal.
TEST_F(AdminRequests, AReleaseIsLoggedWithTheIdentifierShownEscaped) {
  // The identifier is a terminal control sequence that clears the screen.
  const std::string screenClearing = "\x1B[2J\x1B[H";
  ASSERT_TRUE(grant(screenClearing));
  // The log writes to standard output, which is captured to check the exact line.
  testing::internal::CaptureStdout();
  const json answer = ask({{"command", "release"}, {"token", screenClearing}});
  const std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer.value("released", 0), 1) << answer;
  // The escape bytes appear as text, so printing the log does not act on the terminal.
  EXPECT_EQ(logged,
            "Token \\x1B[2J\\x1B[H released by the administrator (uid 0 (root), pid 1)\n");
}

}  // namespace
