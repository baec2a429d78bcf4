// The client's requests against a real token server in this process.
#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"
#include "tests/support/scripted_server.h"
#include "tests/support/server_fixture.h"
#include "tools/client/older_server.h"
#include "tools/client/protocol_text.h"
#include "tools/client/server_list.h"
#include "tools/client/vorn_client.h"
#include "tokens/grant_text.h"

namespace vorn::client {
namespace {

using testing::ServerFixture;

class ClientRequestsTest : public ServerFixture {
 protected:
  // The server at `firstUrl` and then the running server, as one list. Requests start
  // at the server that last answered a request for the same text; a `spelling` of its
  // own (the running server's address with that many slashes after it) makes a list
  // that starts at its first server.
  Server firstThenRunning(const std::string& firstUrl, int spelling = 0) {
    Server both = server();
    both.url = firstUrl + "," + server().url + std::string(spelling, '/');
    return both;
  }
};

TEST_F(ClientRequestsTest, AcquireRenewAndReturnInBothVersions) {
  const struct {
    const char* name;
    int version;
    std::string tokenId;      // as asked for
    std::string storedId;     // as the server keeps it
    std::string login;
    std::string computer;
    std::string appVersion;
  } cases[] = {
      {"version 1", 1, "A1B2C3D4", "A1B2C3D4", "alice", "PC7", "7.1"},
      {"version 2", 2, "B1", "B1", "bob", "PC7", "7.1"},
      {"characters a query must escape", 2, "C&d=e f+%", "C&d=e f+", "Zoë Ann&x=1", "PC 8/?",
       "7.1 beta&"},
      {"long identifier in version 1", 1, "LONGIDENTIFIER", "LONGIDEN", "c&y", "PC7", "7.1"},
  };
  std::int64_t clock = now;
  for (const auto& c : cases) {
    GrantRequest request;
    request.tokenId = c.tokenId;
    request.login = c.login;
    request.computer = c.computer;
    request.appVersion = c.appVersion;
    request.protocolVersion = c.version;
    request.dayNumber = 0;  // the server has no date setting

    const AcquireResult acquired = acquire(server(), request);
    ASSERT_EQ(acquired.outcome, Outcome::ok) << c.name << ": " << acquired.detail;
    const TokenLease lease = leaseOf(c.storedId);
    EXPECT_EQ(lease.login, c.login) << c.name;
    // Version 1 does not send the computer and the application version.
    EXPECT_EQ(lease.computer, c.version == 1 ? "" : c.computer) << c.name;
    EXPECT_EQ(lease.appVersion, c.version == 1 ? "" : c.appVersion) << c.name;
    const Grant& grant = acquired.grant;
    EXPECT_EQ(grant.tag, "VORNGRANT") << c.name;
    EXPECT_EQ(grant.grantCode, grantCodeFor(0, c.storedId)) << c.name;
    EXPECT_EQ(grant.serverVersion, "VORN_v1.0.0") << c.name;
    EXPECT_EQ(grant.serverId, state->table().serverIdentifier()) << c.name;
    EXPECT_EQ(grant.issuedAt, std::to_string(clock)) << c.name;
    EXPECT_EQ(grant.tokenId, c.storedId) << c.name;
    EXPECT_EQ(grant.protocolVersion, c.version) << c.name;

    clock += 60;
    platform::setTestClock(clock);
    const Result renewed = renew(server(), grant);
    EXPECT_EQ(renewed.outcome, Outcome::ok) << c.name << ": " << renewed.detail;
    EXPECT_EQ(leaseOf(c.storedId).expiresAt, clock + 900) << c.name;

    const ReturnResult returned = returnToken(server(), grant);
    EXPECT_EQ(returned.outcome, Outcome::ok) << c.name << ": " << returned.detail;
    EXPECT_FALSE(returned.leftToExpire) << c.name;
    EXPECT_TRUE(leases().empty()) << c.name;
    restartServer();
  }
}

TEST_F(ClientRequestsTest, GrantCodeIsCheckedForTheGivenDay) {
  // The server's date setting is 2026-12-31: day 20818.
  restartServer([](TestState& state) { state.data.dateValue = 1798675200; });
  const struct {
    const char* name;
    std::optional<std::int32_t> dayNumber;
    Outcome expected;
  } cases[] = {
      {"the server's day", 20818, Outcome::ok},
      {"no day given", std::nullopt, Outcome::ok},
      {"another day", 20817, Outcome::notUnderstood},
  };
  for (const auto& c : cases) {
    GrantRequest request;
    request.tokenId = "T1";
    request.dayNumber = c.dayNumber;
    const AcquireResult acquired = acquire(server(), request);
    EXPECT_EQ(acquired.outcome, c.expected) << c.name << ": " << acquired.detail;
  }
}

// A token lent under a grant code that does not fit will not be used: it goes back to
// the pool at once, and from a server too old to take it back within 900 seconds, not
// after the two hours of a grant.
TEST_F(ClientRequestsTest, AGrantWhoseCodeDoesNotFitIsHandedBack) {
  testing::OlderServer older;
  const struct {
    const char* name;
    bool olderServer;
    const char* said;  // in the detail
  } cases[] = {
      {"a server that takes tokens back", false, "the token was returned"},
      {"a server too old to take tokens back", true, "the token returns to the pool within 900 s"},
  };
  for (const auto& c : cases) {
    // The server's date setting is 2026-12-31: day 20818.
    restartServer([](TestState& state) { state.data.dateValue = 1798675200; });
    older.passTo(port);
    GrantRequest request;
    request.tokenId = "T1";
    request.dayNumber = 20817;
    const AcquireResult acquired = acquire(c.olderServer ? older.server() : server(), request);
    EXPECT_EQ(acquired.outcome, Outcome::notUnderstood) << c.name;
    EXPECT_NE(acquired.detail.find(c.said), std::string::npos) << c.name << ": " << acquired.detail;
    if (c.olderServer) {
      EXPECT_EQ(leaseOf("T1").expiresAt, now + 900) << c.name;
    } else {
      EXPECT_TRUE(leases().empty()) << c.name;
    }
  }
}

TEST_F(ClientRequestsTest, RefusalsOfTheServer) {
  const struct {
    const char* name;
    int poolSize;
    const char* requiredVersion;
    int protocolVersion;
    const char* appVersion;
    Outcome expected;
  } cases[] = {
      {"pool full", 1, "", 2, "7.1", Outcome::noTokenFree},
      {"other version required", 5, "8.0", 2, "7.1", Outcome::refused},
      {"version required, version 1 sends none", 5, "8.0", 1, "", Outcome::refused},
      {"the required version", 5, "8.0", 2, "8.0", Outcome::ok},
  };
  for (const auto& c : cases) {
    restartServer([&](TestState& state) {
      state.hold(TokenLease(4, 2, 0, "OTHER", "ann", "127.0.0.1", now, now + 900, "", ""));
      state.data.tokenCount = c.poolSize;
      state.data.requiredAppVersion = c.requiredVersion;
    });
    GrantRequest request;
    request.tokenId = "MINE";
    request.protocolVersion = c.protocolVersion;
    request.appVersion = c.appVersion;
    const AcquireResult acquired = acquire(server(), request);
    EXPECT_EQ(acquired.outcome, c.expected) << c.name << ": " << acquired.detail;
  }
}

TEST_F(ClientRequestsTest, ReturnedTokenIsFreeForTheNextClient) {
  restartServer([](TestState& state) { state.data.tokenCount = 1; });
  GrantRequest first;
  first.tokenId = "FIRST";
  GrantRequest second;
  second.tokenId = "SECOND";
  const AcquireResult held = acquire(server(), first);
  ASSERT_EQ(held.outcome, Outcome::ok) << held.detail;
  ASSERT_EQ(acquire(server(), second).outcome, Outcome::noTokenFree);

  ASSERT_EQ(returnToken(server(), held.grant).outcome, Outcome::ok);
  const AcquireResult next = acquire(server(), second);
  EXPECT_EQ(next.outcome, Outcome::ok) << next.detail;
  // Returned again: the lease it named is gone, and the new one stays.
  const ReturnResult again = returnToken(server(), held.grant);
  EXPECT_EQ(again.outcome, Outcome::ok) << again.detail;
  EXPECT_FALSE(again.leftToExpire);
  EXPECT_EQ(leaseOf("SECOND").tokenId, "SECOND");
}

TEST_F(ClientRequestsTest, ProbeIsAcknowledged) {
  const Result probed = probe(server());
  EXPECT_EQ(probed.outcome, Outcome::ok) << probed.detail;
}

TEST_F(ClientRequestsTest, RequestsThatCannotBeServedAreNotSent) {
  const struct {
    const char* name;
    std::string url;
    std::string tokenId;
    int version;
  } cases[] = {
      {"empty identifier", "", "", 2},
      {"separator in the identifier", "", "AB-CD", 2},
      {"protocol version 3", "", "T1", 3},
      {"not an HTTP address", "https://127.0.0.1:1", "T1", 2},
      {"no host", "http://", "T1", 2},
      // The running server would answer: nothing goes to it either.
      {"an address that is not HTTP behind the server", server().url + ",https://127.0.0.1:1",
       "T1", 2},
      {"an empty address behind the server", server().url + ",", "T1", 2},
  };
  for (const auto& c : cases) {
    Server target = server();
    if (!c.url.empty()) target.url = c.url;
    GrantRequest request;
    request.tokenId = c.tokenId;
    request.protocolVersion = c.version;
    EXPECT_EQ(acquire(target, request).outcome, Outcome::badRequest) << c.name;
    Grant grant;
    grant.tokenId = c.tokenId;
    grant.protocolVersion = c.version;
    EXPECT_EQ(renew(target, grant).outcome, Outcome::badRequest) << c.name;
    EXPECT_EQ(returnToken(target, grant).outcome, Outcome::badRequest) << c.name;
  }
  EXPECT_TRUE(leases().empty());
}

// Two servers listed, the first one failing as each case says and then the running one:
// a request goes on to the second only when the first gave no answer at all. Each
// request names a list of its own, which starts at its first server.
TEST_F(ClientRequestsTest, TheNextServerIsAskedOnlyWhenOneGaveNoAnswer) {
  testing::ScriptedServer scripted;
  const struct {
    const char* name;
    bool firstStopped;
    std::string firstReply;  // when it runs
    Outcome grant;           // of acquire
    Outcome others;          // of renew, returnToken and probe
    bool movesOn;
  } cases[] = {
      {"first stopped", true, "", Outcome::ok, Outcome::ok, true},
      {"first closes without a reply", false, "", Outcome::ok, Outcome::ok, true},
      {"first has no token free", false, testing::okReply("NOTOKEN"), Outcome::noTokenFree,
       Outcome::notUnderstood, false},
      {"first refuses", false, testing::okReply("REFUSED"), Outcome::refused,
       Outcome::notUnderstood, false},
      {"first answers what the protocol does not allow", false, testing::okReply("HELLO"),
       Outcome::notUnderstood, Outcome::notUnderstood, false},
      {"first acknowledges", false, testing::okReply("OK"), Outcome::notUnderstood, Outcome::ok,
       false},
  };
  GrantRequest request;
  request.tokenId = "T1";
  for (const auto& c : cases) {
    restartServer();
    scripted.answerWith(c.firstReply);
    const std::string first = c.firstStopped ? testing::stoppedServer().url : scripted.server().url;
    // The position in the list of the server that answers, where the next request starts.
    const std::size_t answering = c.movesOn ? 1 : 0;

    Server both = firstThenRunning(first, 0);
    const AcquireResult acquired = acquire(both, request);
    EXPECT_EQ(acquired.outcome, c.grant) << c.name << ": " << acquired.detail;
    EXPECT_EQ(leases().size(), c.movesOn ? 1u : 0u) << c.name << ", acquire";
    EXPECT_EQ(firstServerToTry(both.url, 2), answering) << c.name << ", acquire";

    // A lease at the running server, lent at `now` for two hours.
    const AcquireResult held = acquire(server(), request);
    ASSERT_EQ(held.outcome, Outcome::ok) << c.name << ": " << held.detail;
    platform::setTestClock(now + 60);
    both = firstThenRunning(first, 1);
    const Result renewed = renew(both, held.grant);
    EXPECT_EQ(renewed.outcome, c.others) << c.name << ": " << renewed.detail;
    EXPECT_EQ(leaseOf("T1").expiresAt, c.movesOn ? now + 60 + 900 : now + 7200) << c.name;
    EXPECT_EQ(firstServerToTry(both.url, 2), answering) << c.name << ", renew";
    platform::setTestClock(now);

    both = firstThenRunning(first, 2);
    const ReturnResult returned = returnToken(both, held.grant);
    EXPECT_EQ(returned.outcome, c.others) << c.name << ": " << returned.detail;
    EXPECT_FALSE(returned.leftToExpire) << c.name;
    EXPECT_EQ(leases().size(), c.movesOn ? 0u : 1u) << c.name << ", return";
    EXPECT_EQ(firstServerToTry(both.url, 2), answering) << c.name << ", return";

    both = firstThenRunning(first, 3);
    const Result probed = probe(both);
    EXPECT_EQ(probed.outcome, c.others) << c.name << ": " << probed.detail;
    EXPECT_EQ(firstServerToTry(both.url, 2), answering) << c.name << ", probe";
  }
}

// Requests start at the server that answered last, not at the first listed, and go
// round to the start of the list when that one stops answering.
TEST_F(ClientRequestsTest, RequestsStayWithTheServerThatAnswered) {
  testing::ScriptedServer scripted;
  scripted.answerWith("");  // a server that fails: it closes without a reply
  const Server both = firstThenRunning(scripted.server().url);
  GrantRequest request;
  request.tokenId = "T1";
  const AcquireResult acquired = acquire(both, request);
  ASSERT_EQ(acquired.outcome, Outcome::ok) << acquired.detail;
  ASSERT_EQ(scripted.lastRequestLine().rfind("GRANT ", 0), 0u) << scripted.lastRequestLine();

  platform::setTestClock(now + 60);
  const Result renewed = renew(both, acquired.grant);
  EXPECT_EQ(renewed.outcome, Outcome::ok) << renewed.detail;
  EXPECT_EQ(leaseOf("T1").expiresAt, now + 60 + 900);
  EXPECT_EQ(scripted.lastRequestLine().rfind("GRANT ", 0), 0u)
      << "the renewal went to the failing server first: " << scripted.lastRequestLine();

  stopServer();
  scripted.answerWith(testing::okReply("OK"));
  const Result again = renew(both, acquired.grant);
  EXPECT_EQ(again.outcome, Outcome::ok) << again.detail;
  EXPECT_EQ(scripted.lastRequestLine().rfind("RENEW ", 0), 0u) << scripted.lastRequestLine();
}

TEST(ClientUnreachableTest, StoppedServer) {
  const Server stopped = testing::stoppedServer();
  GrantRequest request;
  request.tokenId = "T1";
  Grant grant;
  grant.tokenId = "T1";
  EXPECT_EQ(acquire(stopped, request).outcome, Outcome::unreachable);
  EXPECT_EQ(renew(stopped, grant).outcome, Outcome::unreachable);
  EXPECT_EQ(returnToken(stopped, grant).outcome, Outcome::unreachable);
  EXPECT_EQ(probe(stopped).outcome, Outcome::unreachable);
}

TEST(ClientUnreachableTest, NoServerOfAListAnswers) {
  testing::ScriptedServer closing;
  closing.answerWith("");
  const std::string stopped = testing::stoppedServer().url;
  const std::string alsoStopped = testing::stoppedServer().url;
  Server neither;
  neither.url = stopped + "," + alsoStopped;
  GrantRequest request;
  request.tokenId = "T1";
  Grant grant;
  grant.tokenId = "T1";

  // The last server's outcome, and what each server did.
  const AcquireResult acquired = acquire(neither, request);
  EXPECT_EQ(acquired.outcome, Outcome::unreachable);
  for (const std::string& url : {stopped, alsoStopped}) {
    EXPECT_NE(acquired.detail.find(url + ": server unreachable"), std::string::npos)
        << acquired.detail;
  }
  EXPECT_EQ(renew(neither, grant).outcome, Outcome::unreachable);
  EXPECT_EQ(probe(neither).outcome, Outcome::unreachable);
  EXPECT_EQ(returnToken(neither, grant).outcome, Outcome::unreachable);

  // A server that closes a return without a reply may be one too old to take tokens
  // back: when no other server acknowledges, the lease is left to run out.
  for (const std::string& url :
       {closing.server().url + "," + stopped, stopped + "," + closing.server().url}) {
    Server oneCloses = neither;
    oneCloses.url = url;
    const ReturnResult returned = returnToken(oneCloses, grant);
    EXPECT_EQ(returned.outcome, Outcome::ok) << url << ": " << returned.detail;
    EXPECT_TRUE(returned.leftToExpire) << url;
  }
}

}  // namespace
}  // namespace vorn::client
