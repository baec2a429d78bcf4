// How the client reads answers the real server never gives: a stand-in server returns
// crafted bytes, closes without a byte, or stays silent.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "state/profile.h"
#include "tests/support/scripted_server.h"
#include "tokens/grant_text.h"
#include "tokens/reply_encoding.h"
#include "state/token_lease.h"
#include "tools/client/vorn_client.h"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;
using testing::okReply;
using testing::ScriptedServer;

// Encoded by the server's own encoder, not the client's.
std::string encoded(const std::string& text) {
  // The server's offset and step from profile() are used, so these cases check the client's
  // decoding against the server's encoding rather than against itself.
  return vorn::encodeReply(text, profile().encodingOffset(), profile().encodingStep());
}

// The server's grant code for `tokenId` on day 20818 (2026-12-31).
std::string codeOf(const std::string& tokenId) {
  // The 4 and 2 match the leading "4.2." of the hashed text; a code made for another identifier is
  // well formed but does not fit A1B2C3D4.
  const TokenLease lease(4, 2, 1798675200, tokenId, "", "", 0, 0, "", "");
  return vorn::grantCode(lease);
}

// FNV-1a of "4.2.20818.A1B2C3D4" is 1BE4965C.
constexpr char goodGrant[] = "VORNGRANT-1BE4965C-VORN_v1.0.0-3F9A61C2-1797109200";

// Each case gives acquire one scripted reply; only exact bodies map to noTokenFree or refused, and
// a grant must decode, parse and carry the fitting code to be ok.
TEST(ClientRepliesTest, GrantAnswers) {
  const struct {
    const char* name;
    std::string bytes;
    Outcome expected;
  } cases[] = {
      {"a grant that fits", okReply(encoded(goodGrant)), Outcome::ok},
      {"grant code tampered with",
       okReply(encoded("VORNGRANT-1BE4965D-VORN_v1.0.0-3F9A61C2-1797109200")),
       Outcome::notUnderstood},
      {"grant code of another identifier",
       okReply(encoded("VORNGRANT-" + codeOf("A1B2C3D5") + "-VORN_v1.0.0-3F9A61C2-1797109200")),
       Outcome::notUnderstood},
      {"renewal tag", okReply(encoded("VORNRENEW-1BE4965C-VORN_v1.0.0-3F9A61C2-1797109200")),
       Outcome::notUnderstood},
      {"grant text not encoded", okReply(goodGrant), Outcome::notUnderstood},
      {"letters of the encoding cut short", okReply(encoded(goodGrant).substr(1)),
       Outcome::notUnderstood},
      {"empty body", okReply(""), Outcome::notUnderstood},
      {"acknowledgement", okReply("OK"), Outcome::notUnderstood},
      {"no-token word with a blank", okReply("NOTOKEN "), Outcome::notUnderstood},
      {"no-token word in lower case", okReply("notoken"), Outcome::notUnderstood},
      {"no token", okReply("NOTOKEN"), Outcome::noTokenFree},
      {"refusal", okReply("REFUSED"), Outcome::refused},
      {"HTTP error status",
       "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 7\r\n\r\nNOTOKEN",
       Outcome::notUnderstood},
      {"not HTTP", "NOTOKEN", Outcome::notUnderstood},
      {"closed without a byte", "", Outcome::noReply},
  };
  // answerWith is called before each acquire, so each request meets the reply of its own case.
  ScriptedServer scripted;
  GrantRequest request;
  request.tokenId = "A1B2C3D4";
  // With a day number set, acquire compares the grant code with grantCodeFor(20818, tokenId); this
  // rejects the tampered and foreign codes, whose form alone passes parseGrantText.
  request.dayNumber = 20818;
  for (const auto& c : cases) {
    scripted.answerWith(c.bytes);
    const AcquireResult acquired = acquire(scripted.server(), request);
    EXPECT_EQ(acquired.outcome, c.expected) << c.name << ": " << acquired.detail;
    // A noReply result may carry an empty detail, so only notUnderstood must explain itself.
    if (c.expected == Outcome::notUnderstood) {
      EXPECT_FALSE(acquired.detail.empty()) << c.name;
    }
  }
}

// Renewal and probe read their bodies alike: only a body equal to "OK" is ok, and NOTOKEN,
// meaningful to a grant, is not understood here.
TEST(ClientRepliesTest, RenewalAndProbeAnswers) {
  const struct {
    const char* name;
    std::string bytes;
    Outcome expected;
  } cases[] = {
      {"acknowledgement", okReply("OK"), Outcome::ok},
      {"acknowledgement with a line end", okReply("OK\n"), Outcome::notUnderstood},
      {"no token", okReply("NOTOKEN"), Outcome::notUnderstood},
      {"empty body", okReply(""), Outcome::notUnderstood},
      {"closed without a byte", "", Outcome::noReply},
  };
  ScriptedServer scripted;
  // The test expects ok, so Grant's default protocolVersion must be one that renewalProblem
  // accepts, or nothing would be sent.
  Grant grant;
  grant.tokenId = "A1B2C3D4";
  grant.serverVersion = "VORN_v1.0.0";
  grant.serverId = "3F9A61C2";
  grant.issuedAt = "1797109200";
  for (const auto& c : cases) {
    scripted.answerWith(c.bytes);
    EXPECT_EQ(renew(scripted.server(), grant).outcome, c.expected) << "renewal, " << c.name;
    EXPECT_EQ(probe(scripted.server()).outcome, c.expected) << "probe, " << c.name;
  }
}

// returnToken differs from renew in one case: a close without a byte counts as ok with
// leftToExpire, since no server acknowledged and one closed without a reply.
TEST(ClientRepliesTest, ReturnAnswers) {
  const struct {
    const char* name;
    std::string bytes;
    Outcome expected;
    // True only when ok came from a silent close rather than an acknowledgement.
    bool leftToExpire;
  } cases[] = {
      {"acknowledgement", okReply("OK"), Outcome::ok, false},
      // A server older than the return request drops the method word it does not know.
      {"closed without a byte", "", Outcome::ok, true},
      {"acknowledgement with a line end", okReply("OK\n"), Outcome::notUnderstood, false},
      {"no token", okReply("NOTOKEN"), Outcome::notUnderstood, false},
      {"HTTP error status", "HTTP/1.0 404 Not Found\r\nContent-Length: 2\r\n\r\nOK",
       Outcome::notUnderstood, false},
      {"not HTTP", "OK", Outcome::notUnderstood, false},
  };
  ScriptedServer scripted;
  Grant grant;
  grant.tokenId = "A1B2C3D4";
  grant.serverVersion = "VORN_v1.0.0";
  grant.serverId = "3F9A61C2";
  grant.issuedAt = "1797109200";
  for (const auto& c : cases) {
    scripted.answerWith(c.bytes);
    const ReturnResult returned = returnToken(scripted.server(), grant);
    EXPECT_EQ(returned.outcome, c.expected) << c.name << ": " << returned.detail;
    EXPECT_EQ(returned.leftToExpire, c.leftToExpire) << c.name;
  }
}

// Renewal and return send the same target and differ only in the method word; version 2 puts "2&"
// before the encoded renewal text.
TEST(ClientRepliesTest, RequestLinesOnTheWire) {
  ScriptedServer scripted;
  scripted.answerWith(okReply("OK"));
  Grant grant;
  grant.tokenId = "A1B2C3D4";
  grant.serverVersion = "VORN_v1.0.0";
  grant.serverId = "3F9A61C2";
  grant.issuedAt = "1797109200";
  // The renewal of the protocol document's worked example.
  const std::string renewal =
      "PlKhHbBaMlJbEbApNcOnLkAhDdJoKeBbBjKmPoFiAgNgPbKfEdEbIfNgApGmLkObElHbMcIiMiHhFnIhNeBhGcKbOaDmHoLaInMi";
  const struct {
    const char* name;
    int version;
    std::string target;  // the request line after its method word
  } cases[] = {
      {"version 1", 1, "/vorn/token?" + renewal + " HTTP/1.0"},
      {"version 2", 2, "/vorn/token?2&" + renewal + " HTTP/1.0"},
  };
  for (const auto& c : cases) {
    // protocolVersion only chooses the target's form in renewalTarget; the encoded text is the
    // same for both versions.
    grant.protocolVersion = c.version;
    renew(scripted.server(), grant);
    EXPECT_EQ(scripted.lastRequestLine(), "RENEW " + c.target) << c.name;
    returnToken(scripted.server(), grant);
    EXPECT_EQ(scripted.lastRequestLine(), "RETURN " + c.target) << c.name;
  }
  // probe carries no grant and has one target whatever the version.
  probe(scripted.server());
  EXPECT_EQ(scripted.lastRequestLine(), "GET /vorn/probe HTTP/1.0");
}

// keepSilent holds the connection without answering, so only the total timeout ends each exchange;
// 200 ms keeps the test short.
TEST(ClientRepliesTest, SilentServerIsUnreachableAfterTheTimeout) {
  ScriptedServer scripted;
  scripted.keepSilent();
  Server server = scripted.server();
  server.totalTimeout = 200ms;
  GrantRequest request;
  request.tokenId = "T1";
  // The timeout is reported as unreachable, not noReply.
  EXPECT_EQ(acquire(server, request).outcome, Outcome::unreachable);
  // A server that keeps the connection and never answers is no older server: the
  // return failed.
  Grant grant;
  grant.tokenId = "T1";
  const ReturnResult returned = returnToken(server, grant);
  // The status was unreachable rather than noReply, so closedWithoutReply stays empty and
  // returnToken keeps the failure instead of turning it into ok.
  EXPECT_EQ(returned.outcome, Outcome::unreachable);
  EXPECT_FALSE(returned.leftToExpire);
}

}  // namespace
}  // namespace vorn::client
