#include "http/response_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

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

constexpr std::int64_t now = 1700000000;

std::string encoded(const std::string& text) {
  return vorn::encodeReply(text, vorn::profile().encodingOffset(), vorn::profile().encodingStep());
}

vorn::TokenRequest grantRequest(const std::string& tokenId, const std::string& appVersion = "") {
  vorn::TokenRequest request(vorn::grantKind);
  request.tokenId = tokenId;
  request.login = "ann";
  request.ip = "10.1.2.3";
  request.computer = "PC-7";
  request.appVersion = appVersion;
  return request;
}

vorn::TokenRequest withPayload(int kind, const std::string& payload) {
  vorn::TokenRequest request(kind);
  request.payload = payload;
  return request;
}

// The console text that `action` writes while the shared log shows messages of
// `threshold` and up.
std::string consoleTextAt(int threshold, const std::function<void()>& action) {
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
    state.data.tokenCount = 2;
    state.data.dateValue = 86400 * 19000 + 5;
  }
  void TearDown() override { platform::clearTestClock(); }

  // Puts a lease straight into the table, issued now.
  void holdLease(const std::string& tokenId, std::int64_t expiresAt) {
    state.hold(vorn::TokenLease(vorn::profile().tokenType(), vorn::profile().leaseHours(), state.data.dateValue,
                          tokenId, "bob", "10.9.9.9", now, expiresAt, "", ""));
  }

  std::string respond(const vorn::TokenRequest& request) { return buildResponse(request, state.data, state.table()); }

  TestState state{"Response Builder Test", "test"};
};

TEST_F(ResponseBuilderTest, GrantLendsATokenWithTheRequestsFields) {
  const std::string reply = respond(grantRequest("T1", "7.1"));

  ASSERT_EQ(state.leases().size(), 1u);
  const vorn::TokenLease lease = state.leases()[0];
  EXPECT_EQ(lease.tokenType, vorn::profile().tokenType());
  EXPECT_EQ(lease.leaseHours, vorn::profile().leaseHours());
  EXPECT_EQ(lease.dayNumber, 19001);
  EXPECT_EQ(lease.tokenId, "T1");
  EXPECT_EQ(lease.login, "ann");
  EXPECT_EQ(lease.ip, "10.1.2.3");
  EXPECT_EQ(lease.computer, "PC-7");
  EXPECT_EQ(lease.appVersion, "7.1");
  EXPECT_EQ(lease.issuedAt, now);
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
  for (const char* version : {"", "7.1 ", " 7.1", "7.10", "7"}) {
    EXPECT_EQ(respond(grantRequest("T1", version)), refusalText) << '"' << version << '"';
  }
  ASSERT_EQ(state.leases().size(), 1u);
  EXPECT_EQ(state.leases()[0].tokenId, "OLD");
  EXPECT_EQ(state.record(), "");

  EXPECT_NE(respond(grantRequest("T1", "7.1")), refusalText);
  ASSERT_EQ(state.leases().size(), 1u);
  EXPECT_EQ(state.leases()[0].tokenId, "T1");
}

TEST_F(ResponseBuilderTest, RenewalExtendsTheLeaseItNames) {
  holdLease("T1", now + 60);
  platform::setTestClock(now + 30);
  const std::string renewal = encoded(vorn::renewalText("T1", state.table().serverIdentifier(), now));
  EXPECT_EQ(respond(withPayload(vorn::renewalKind, renewal)), ackText);
  EXPECT_EQ(state.leases()[0].expiresAt, now + 30 + vorn::profile().renewalSeconds());
}

TEST_F(ResponseBuilderTest, RenewalNamingNoLeaseIsStillAcknowledged) {
  holdLease("T1", now + 60);
  const std::string unknown = encoded(vorn::renewalText("T2", state.table().serverIdentifier(), now));
  EXPECT_EQ(respond(withPayload(vorn::renewalKind, unknown)), ackText);
  EXPECT_EQ(respond(withPayload(vorn::renewalKind, "not encoded")), ackText);
  EXPECT_EQ(state.leases()[0].expiresAt, now + 60);
}

TEST_F(ResponseBuilderTest, RenewalWithDamagedGrantTimeThrows) {
  const std::string damaged = encoded(std::string(vorn::profile().renewalTag()) + "-T1-" +
                                      serverVersion + "-" + state.table().serverIdentifier() + "-x");
  EXPECT_THROW(respond(withPayload(vorn::renewalKind, damaged)), std::invalid_argument);
}

TEST_F(ResponseBuilderTest, ProbeNeverTouchesTheTable) {
  holdLease("OLD", now - 1);
  EXPECT_EQ(respond(vorn::TokenRequest(vorn::probeKind)), ackText);
  EXPECT_EQ(state.leases().size(), 1u);
}

TEST_F(ResponseBuilderTest, StatusPageDropsALeaseOnceItsExpirySecondHasPassed) {
  holdLease("TKQ7ZX", now + 10);
  platform::setTestClock(now + 10);
  EXPECT_NE(respond(vorn::TokenRequest(vorn::statusPageKind)).find("TKQ7ZX"), std::string::npos);

  platform::setTestClock(now + 11);
  const std::string page = respond(vorn::TokenRequest(vorn::statusPageKind));
  EXPECT_EQ(page.find("TKQ7ZX"), std::string::npos);
  EXPECT_TRUE(state.leases().empty());
  EXPECT_EQ(page, buildStatusPage(state.data, vorn::LeaseList()));
}

TEST_F(ResponseBuilderTest, StatusPageSaysSinceWhenNothingWasSaved) {
  EXPECT_NE(respond(grantRequest("A")), noTokenText);
  EXPECT_EQ(respond(vorn::TokenRequest(vorn::statusPageKind)).find("Not saved"), std::string::npos);

  state.store.failFlush(1);
  testing::internal::CaptureStdout();
  EXPECT_NE(respond(grantRequest("B")), noTokenText) << "the grant is answered";
  testing::internal::GetCapturedStdout();
  platform::setTestClock(now + 60);
  EXPECT_NE(respond(vorn::TokenRequest(vorn::statusPageKind))
                .find("Not saved since: <font color=\"Red\">" + formatTime(now) + "</font>"),
            std::string::npos);
}

TEST_F(ResponseBuilderTest, AnsweredKindsWriteOneInfoNotice) {
  for (int kind : {vorn::statusPageKind, vorn::renewalKind, vorn::grantKind, vorn::probeKind}) {
    const auto respondOnce = [&] { respond(vorn::TokenRequest(kind)); };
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
    EXPECT_EQ(warned, c.warning + std::string(*c.warning ? "\n" : "")) << c.kind;
    EXPECT_EQ(consoleTextAt(201, respondOnce), "") << c.kind;
    EXPECT_EQ(consoleTextAt(100, respondOnce), warned) << c.kind;
  }
}

}  // namespace
