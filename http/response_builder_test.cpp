/*
 * Tests buildResponse against a TestState's settings and token table, with the platform clock
 * fixed at `now` for each test and moved forward where expiry or save times matter. Each test
 * builds a TokenRequest through the helpers, answers it through `respond`, and then checks the
 * reply text, the leases left in the table, the saved record or journal, the table's counters, or
 * what reached the console. The pool is set to two tokens, so a third grant finds it full.
 */
#include "http/response_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log.h"
#include "output/formatter.h"
#include "output/status_page.h"
#include "platform/clock.h"
#include "state/data.h"
#include "state/profile.h"
#include "tests/support/test_state.h"
#include "tokens/grant_text.h"
#include "tokens/reply_encoding.h"

namespace {

// The fixed clock value that every expiry and grant time in these tests is an offset from.
constexpr std::int64_t now = 1700000000;
// Reused when the same store is opened again as a restart, so the reopened Data reads what this
// test's TestState saved.
const char* const storeBase = "Response Builder Test";

std::string encoded(const std::string& text) {
  // Replies and renewal texts are compared in this encoding, with the profile's offset and step,
  // so a test can build what a client would send or expect back.
  return vorn::encodeReply(text, vorn::profile().encodingOffset(), vorn::profile().encodingStep());
}

// The default empty version is refused whenever a required version is set.
vorn::TokenRequest grantRequest(const std::string& tokenId, const std::string& appVersion = "") {
  vorn::TokenRequest request(vorn::grantKind);
  request.tokenId = tokenId;
  request.login = "ann";
  request.ip = "10.1.2.3";
  request.computer = "PC-7";
  request.appVersion = appVersion;
  return request;
}

// Renewals and returns carry their encoded text here; unrecognised and unsupported requests carry
// their path.
vorn::TokenRequest withPayload(int kind, const std::string& payload) {
  vorn::TokenRequest request(kind);
  request.payload = payload;
  return request;
}

// The console text that `action` writes while the shared log shows messages of
// `threshold` and up.
std::string consoleTextAt(int threshold, const std::function<void()>& action) {
  // The threshold is put back afterwards so that later tests log as before.
  const int kept = sharedLog.threshold;
  sharedLog.threshold = threshold;
  testing::internal::CaptureStdout();
  action();
  std::string text = testing::internal::GetCapturedStdout();
  sharedLog.threshold = kept;
  return text;
}

class ResponseBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setTestClock(now);
    // A pool of two: two held leases fill it, and a third grant gets the no-token text.
    state.data.tokenCount = 2;
    // The grant test expects a lease's day number of 19001 from this value.
    state.data.dateValue = 86400 * 19000 + 5;
  }
  void TearDown() override { platform::clearTestClock(); }

  // Puts a lease straight into the table, issued now.
  void holdLease(const std::string& tokenId, std::int64_t expiresAt) {
    // Goes round buildResponse, so nothing is saved and the lease is held by "bob" with no
    // computer or version.
    state.hold(vorn::TokenLease(vorn::profile().tokenType(), vorn::profile().leaseHours(), state.data.dateValue,
                          tokenId, "bob", "10.9.9.9", now, expiresAt, "", ""));
  }

  std::string respond(const vorn::TokenRequest& request) { return buildResponse(request, state.data, state.table()); }
  // The encoded renewal text of the grant of `tokenId` at `issuedAt`, which a renewal
  // and a return carry.
  std::string renewalOf(const std::string& tokenId, std::int64_t issuedAt) {
    return encoded(vorn::renewalText(tokenId, state.table().serverIdentifier(), issuedAt));
  }
  // Kept in the table's order: after a return and a new grant, the test expects {"B", "C"}.
  std::vector<std::string> heldIds() {
    std::vector<std::string> ids;
    for (const vorn::TokenLease& lease : state.leases()) ids.push_back(lease.tokenId);
    return ids;
  }

  TestState state{storeBase, "test"};
};

TEST_F(ResponseBuilderTest, GrantLendsATokenWithTheRequestsFields) {
  const std::string reply = respond(grantRequest("T1", "7.1"));

  ASSERT_EQ(state.leases().size(), 1u);
  const vorn::TokenLease lease = state.leases()[0];
  EXPECT_EQ(lease.tokenType, vorn::profile().tokenType());
  EXPECT_EQ(lease.leaseHours, vorn::profile().leaseHours());
  // The day number comes from the settings' date value set in SetUp, not from the clock.
  EXPECT_EQ(lease.dayNumber, 19001);
  EXPECT_EQ(lease.tokenId, "T1");
  EXPECT_EQ(lease.login, "ann");
  EXPECT_EQ(lease.ip, "10.1.2.3");
  EXPECT_EQ(lease.computer, "PC-7");
  EXPECT_EQ(lease.appVersion, "7.1");
  EXPECT_EQ(lease.issuedAt, now);
  // Expiry is the grant time plus the profile's lease hours in seconds.
  EXPECT_EQ(lease.expiresAt, now + vorn::profile().leaseHours() * 3600);
  EXPECT_EQ(reply, encoded(vorn::grantText(lease, state.table().serverIdentifier())));
}

TEST_F(ResponseBuilderTest, FullPoolGivesNoToken) {
  holdLease("A", now + 60);
  holdLease("B", now + 60);
  EXPECT_EQ(respond(grantRequest("C")), noTokenText);
  EXPECT_EQ(state.leases().size(), 2u);
}

TEST_F(ResponseBuilderTest, RequiredVersionRefusesOthersAndChangesNothing) {
  state.data.requiredAppVersion = "7.1";
  holdLease("OLD", now - 1);  // expired, but only a purge would remove it
  // The version must match exactly: a surrounding space, an extra digit or a shorter prefix is
  // refused just like an empty version.
  for (const char* version : {"", "7.1 ", " 7.1", "7.10", "7"}) {
    EXPECT_EQ(respond(grantRequest("T1", version)), refusalText) << '"' << version << '"';
  }
  ASSERT_EQ(state.leases().size(), 1u);
  EXPECT_EQ(state.leases()[0].tokenId, "OLD");
  // A refusal saves nothing.
  EXPECT_EQ(state.record(), "");

  EXPECT_NE(respond(grantRequest("T1", "7.1")), refusalText);
  ASSERT_EQ(state.leases().size(), 1u);
  // The accepted grant leaves only T1, so the expired OLD lease is gone once a grant goes through.
  EXPECT_EQ(state.leases()[0].tokenId, "T1");
}

TEST_F(ResponseBuilderTest, RenewalExtendsTheLeaseItNames) {
  holdLease("T1", now + 60);
  platform::setTestClock(now + 30);
  const std::string renewal = encoded(vorn::renewalText("T1", state.table().serverIdentifier(), now));
  EXPECT_EQ(respond(withPayload(vorn::renewalKind, renewal)), ackText);
  // The new expiry is counted from the renewal's time, now + 30, not from the old expiry.
  EXPECT_EQ(state.leases()[0].expiresAt, now + 30 + vorn::profile().renewalSeconds());
}

TEST_F(ResponseBuilderTest, RenewalNamingNoLeaseIsStillAcknowledged) {
  holdLease("T1", now + 60);
  const std::string unknown = encoded(vorn::renewalText("T2", state.table().serverIdentifier(), now));
  EXPECT_EQ(respond(withPayload(vorn::renewalKind, unknown)), ackText);
  // Text that is not encoded at all is acknowledged the same way and extends nothing.
  EXPECT_EQ(respond(withPayload(vorn::renewalKind, "not encoded")), ackText);
  EXPECT_EQ(state.leases()[0].expiresAt, now + 60);
}

TEST_F(ResponseBuilderTest, RenewalOrReturnWithDamagedGrantTimeThrows) {
  // The grant time field holds "x" instead of a number; both kinds let the resulting
  // invalid_argument reach the caller.
  const std::string damaged = encoded(std::string(vorn::profile().renewalTag()) + "-T1-" +
                                      serverVersion + "-" + state.table().serverIdentifier() + "-x");
  for (int kind : {vorn::renewalKind, vorn::returnKind}) {
    EXPECT_THROW(respond(withPayload(kind, damaged)), std::invalid_argument) << kind;
  }
}

TEST_F(ResponseBuilderTest, ReturnedTokenGoesToTheNextClientAtOnce) {
  ASSERT_NE(respond(grantRequest("A")), noTokenText);
  ASSERT_NE(respond(grantRequest("B")), noTokenText);
  ASSERT_EQ(respond(grantRequest("C")), noTokenText);

  // The return names A's identifier and grant time, freeing its place so that C is lent at once
  // without waiting for a purge.
  EXPECT_EQ(respond(withPayload(vorn::returnKind, renewalOf("A", now))), ackText);
  EXPECT_EQ(heldIds(), (std::vector<std::string>{"B"}));
  EXPECT_NE(respond(grantRequest("C")), noTokenText);
  EXPECT_EQ(heldIds(), (std::vector<std::string>{"B", "C"}));
}

TEST_F(ResponseBuilderTest, ReturnNamingNoLeaseIsAcknowledgedAndChangesNothing) {
  holdLease("T1", now + 60);
  holdLease("GONE", now - 1);  // run out, but still in the table until a purge
  const struct {
    const char* name;
    std::string payload;
  } cases[] = {
      {"lease that ran out", renewalOf("GONE", now)},
      {"unknown identifier", renewalOf("T2", now)},
      {"another grant time", renewalOf("T1", now - 1)},
      {"another server", encoded(vorn::renewalText("T1", "00000000", now))},
      {"not encoded", "not encoded"},
      {"empty", ""},
  };
  // Every case must leave T1 with its expiry untouched; the expired GONE lease is not removed by a
  // return either.
  for (const auto& c : cases) {
    EXPECT_EQ(respond(withPayload(vorn::returnKind, c.payload)), ackText) << c.name;
    const std::vector<vorn::TokenLease> left = state.leases();
    ASSERT_EQ(left.size(), 1u) << c.name;
    EXPECT_EQ(left[0].tokenId, "T1") << c.name;
    EXPECT_EQ(left[0].expiresAt, now + 60) << c.name;
  }
  // No return is counted and the store is never written.
  EXPECT_EQ(state.table().counters().returns, 0u);
  EXPECT_EQ(state.store.writes(), 0u) << "nothing was saved";
}

TEST_F(ResponseBuilderTest, ReturnOfAnOlderGrantLeavesTheNewerLease) {
  ASSERT_NE(respond(grantRequest("T1")), noTokenText);
  platform::setTestClock(now + 10);
  ASSERT_NE(respond(grantRequest("T1")), noTokenText);

  // A return must name the held lease's grant time as well as its identifier: the grant time of
  // now leaves the lease issued at now + 10, and only the matching one removes it.
  EXPECT_EQ(respond(withPayload(vorn::returnKind, renewalOf("T1", now))), ackText);
  ASSERT_EQ(state.leases().size(), 1u);
  EXPECT_EQ(state.leases()[0].issuedAt, now + 10);

  EXPECT_EQ(respond(withPayload(vorn::returnKind, renewalOf("T1", now + 10))), ackText);
  EXPECT_TRUE(state.leases().empty());
}

TEST_F(ResponseBuilderTest, ReturnIsSavedBeforeItIsAcknowledged) {
  // The first save writes a whole record holding A; the later changes go to the journal.
  ASSERT_NE(respond(grantRequest("A")), noTokenText);
  ASSERT_NE(respond(grantRequest("B")), noTokenText);
  ASSERT_EQ(respond(withPayload(vorn::returnKind, renewalOf("A", now))), ackText);
  // Only A's grant wrote the whole record; B's grant and A's return are in the journal.
  ASSERT_NE(state.record().find("|A|"), std::string::npos);

  // A power cut keeps only what was flushed; a restart replays the journal after the
  // record.
  state.store.powerCut();
  Data restarted(storeBase, "test", state.store);
  EXPECT_EQ(restarted.journalReplay().end, vorn::journal::End::complete);
  std::vector<std::string> loaded;
  for (const vorn::TokenLease& lease : restarted.takeLoadedLeases().toVector()) {
    loaded.push_back(lease.tokenId);
  }
  // Replaying the journal after the record removes A again, so the return was flushed before its
  // acknowledgement came back.
  EXPECT_EQ(loaded, (std::vector<std::string>{"B"}));
}

TEST_F(ResponseBuilderTest, ProbeNeverTouchesTheTable) {
  holdLease("OLD", now - 1);
  // A probe is acknowledged without purging the expired lease.
  EXPECT_EQ(respond(vorn::TokenRequest(vorn::probeKind)), ackText);
  EXPECT_EQ(state.leases().size(), 1u);
}

TEST_F(ResponseBuilderTest, StatusPageDropsALeaseOnceItsExpirySecondHasPassed) {
  holdLease("TKQ7ZX", now + 10);
  platform::setTestClock(now + 10);
  // At its expiry second the lease still shows on the page.
  EXPECT_NE(respond(vorn::TokenRequest(vorn::statusPageKind)).find("TKQ7ZX"), std::string::npos);

  // One second later the status page removes it from the table as well as from the page, leaving a
  // head with a count of 0 and no rows.
  platform::setTestClock(now + 11);
  const std::string page = respond(vorn::TokenRequest(vorn::statusPageKind));
  EXPECT_EQ(page.find("TKQ7ZX"), std::string::npos);
  EXPECT_TRUE(state.leases().empty());
  EXPECT_EQ(page, buildStatusPage(statusPageHead(state.data, 0), {}));
}

TEST_F(ResponseBuilderTest, StatusPageSaysSinceWhenNothingWasSaved) {
  EXPECT_NE(respond(grantRequest("A")), noTokenText);
  EXPECT_EQ(respond(vorn::TokenRequest(vorn::statusPageKind)).find("Not saved"), std::string::npos);

  // The next flush fails; the grant is still answered, and its console error is swallowed by the
  // capture.
  state.store.failFlush(1);
  testing::internal::CaptureStdout();
  EXPECT_NE(respond(grantRequest("B")), noTokenText) << "the grant is answered";
  testing::internal::GetCapturedStdout();
  platform::setTestClock(now + 60);
  // The page names the time of the last save that succeeded, A's grant at now, not the later
  // failed one.
  EXPECT_NE(respond(vorn::TokenRequest(vorn::statusPageKind))
                .find("Not saved since: <font color=\"Red\">" + formatTime(now) + "</font>"),
            std::string::npos);
}

TEST_F(ResponseBuilderTest, AnsweredKindsWriteOneInfoNotice) {
  for (int kind : {vorn::statusPageKind, vorn::renewalKind, vorn::grantKind, vorn::probeKind,
                   vorn::returnKind}) {
    const auto respondOnce = [&] { respond(vorn::TokenRequest(kind)); };
    // Each answered kind logs something at threshold 100 and nothing at 101, so its notice has
    // level 100.
    EXPECT_NE(consoleTextAt(100, respondOnce), "") << kind;
    EXPECT_EQ(consoleTextAt(101, respondOnce), "") << kind;
  }
}

TEST_F(ResponseBuilderTest, UnansweredKindsGetNoReply) {
  struct Case {
    int kind;
    const char* payload;
    const char* warning;  // "" for none
  };
  const Case cases[] = {
      {vorn::unrecognisedPathKind, "/index.html", ""},
      {vorn::unsupportedKind, "/vorn/token?3%s%n",
       "Unsupported protocol version or request method: /vorn/token?3%s%n"},
      {5, "/odd%d", "Unrecognised request kind: /odd%d"},
  };
  for (const Case& c : cases) {
    std::string reply = "unset";
    const auto respondOnce = [&] { reply = respond(withPayload(c.kind, c.payload)); };
    // A warning: written at threshold WARN, not above.
    const std::string warned = consoleTextAt(200, respondOnce);
    EXPECT_EQ(reply, "") << c.kind;
    // A warning line ends in a newline; an unrecognised path writes nothing at all.
    EXPECT_EQ(warned, c.warning + std::string(*c.warning ? "\n" : "")) << c.kind;
    EXPECT_EQ(consoleTextAt(201, respondOnce), "") << c.kind;
    // At the lower threshold the output is the same, so these kinds add no info notice to the
    // warning.
    EXPECT_EQ(consoleTextAt(100, respondOnce), warned) << c.kind;
  }
}

}  // namespace
