// The server on the wire: a real web_server on 127.0.0.1, spoken to byte for byte.
#include "http/web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/response_builder.h"
#include "output/status_page.h"
#include "platform/clock.h"
#include "platform/network.h"
#include "state/data.h"
#include "state/profile.h"
#include "tests/support/raw_http.h"
#include "tests/support/test_state.h"
#include "tests/support/test_web_server.h"
#include "tokens/grant_text.h"
#include "tokens/reply_encoding.h"

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t now = 1700000000;

std::string request(const std::string& method, const std::string& target) {
  return method + " " + target + " HTTP/1.0\r\n\r\n";
}

// The body of a reply, after checking that it is a whole "200 OK" reply.
std::string bodyOf(const std::string& reply) {
  const std::size_t headEnd = reply.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    ADD_FAILURE() << "no complete reply: \"" << reply << '"';
    return "";
  }
  const std::string head = reply.substr(0, headEnd + 2);
  const std::string body = reply.substr(headEnd + 4);
  EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nContent-Type: text/html\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos)
      << head;
  return body;
}

// The five fields of a grant text.
std::vector<std::string> grantFields(const std::string& encoded) {
  std::string text;
  EXPECT_TRUE(vorn::decodeReply(encoded, vorn::profile().encodingOffset(), vorn::profile().encodingStep(), text))
      << encoded;
  std::vector<std::string> fields;
  std::istringstream in(text);
  for (std::string field; std::getline(in, field, vorn::protocolSeparator);) fields.push_back(field);
  return fields;
}

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::prepareForServing(1000);  // as the server start does
    platform::setTestClock(now);
    startServer(vorn::requestDeadline);
  }

  void TearDown() override {
    server.reset();
    platform::clearTestClock();
  }

  // Starts a server on a new state of `pool` tokens whose table holds `held`.
  void startServer(std::chrono::milliseconds deadline, int pool = 2,
                   const std::vector<vorn::TokenLease>& held = {}) {
    server.reset();
    state = std::make_unique<TestState>("Web Server Test", "test");
    state->data.tokenCount = pool;
    for (const vorn::TokenLease& lease : held) state->hold(lease);
    server = std::make_unique<TestWebServer>(state->data, state->table(), deadline);
    port = server->startOnLoopback();
    ASSERT_NE(port, 0);
  }

  // The body of the reply to `method` `target`.
  std::string answer(const std::string& method, const std::string& target) {
    return bodyOf(rawExchange(port, request(method, target)));
  }

  // A copy of the token table, taken while the table is held still.
  std::vector<vorn::TokenLease> leases() { return state->leases(); }

  std::unique_ptr<TestState> state;
  std::unique_ptr<TestWebServer> server;
  int port = 0;
};

TEST_F(WebServerTest, GrantsInBothVersions) {
  struct Case {
    const char* name;
    std::string target;
    const char* tokenId;
    const char* login;
    const char* computer;
    const char* appVersion;
  };
  const Case cases[] = {
      {"version 1", "/vorn/token?computer=PC1&login=ann", "PC1", "ann", "", ""},
      {"version 2", "/vorn/token?2&token=T2&login=bob&computer=PC2&version=7.1", "T2", "bob",
       "PC2", "7.1"},
      {"version 2 between slashes", "/vorn/token/02/?token=T3&login=cy&computer=PC3&version=7.2",
       "T3", "cy", "PC3", "7.2"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> fields = grantFields(answer("GRANT", c.target));

    const std::vector<vorn::TokenLease> held = leases();
    ASSERT_EQ(held.size(), 1u) << c.name;
    const vorn::TokenLease& lease = held[0];
    EXPECT_EQ(lease.tokenId, c.tokenId) << c.name;
    EXPECT_EQ(lease.login, c.login) << c.name;
    EXPECT_EQ(lease.ip, "127.0.0.1") << c.name;
    EXPECT_EQ(lease.computer, c.computer) << c.name;
    EXPECT_EQ(lease.appVersion, c.appVersion) << c.name;
    EXPECT_EQ(fields, (std::vector<std::string>{vorn::profile().grantTag(), vorn::grantCode(lease),
                                                serverVersion, state->table().serverIdentifier(),
                                                std::to_string(now)}))
        << c.name;
    state->table().release(c.tokenId);
  }
}

TEST_F(WebServerTest, RenewalsInBothVersions) {
  ASSERT_EQ(grantFields(answer("GRANT", "/vorn/token?2&token=T1&login=ann")).size(), 5u);
  const std::string renewal = vorn::encodeReply(
      vorn::renewalText("T1", state->table().serverIdentifier(), now), vorn::profile().encodingOffset(),
      vorn::profile().encodingStep());
  const std::string targets[] = {
      "/vorn/token/" + renewal,
      "/vorn/token/2/" + renewal,
      "/vorn/token/02/" + renewal,
      "/vorn/token?2&" + renewal,
  };
  std::int64_t later = now;
  for (const std::string& target : targets) {
    // Each renewal extends the lease past the next one.
    later += 60;
    platform::setTestClock(later);
    EXPECT_EQ(answer("RENEW", target), ackText) << target;
    EXPECT_EQ(leases().at(0).expiresAt, later + vorn::profile().renewalSeconds()) << target;
  }
}

TEST_F(WebServerTest, ProbeIsAcknowledged) {
  EXPECT_EQ(answer("GET", "/vorn/probe"), ackText);
}

TEST_F(WebServerTest, StatusPageAtTheRoot) {
  answer("GRANT", "/vorn/token?computer=PC1&login=ann");
  const std::string page = answer("GET", "/");
  EXPECT_EQ(page, buildStatusPage(state->data, vorn::LeaseList(leases())));
  EXPECT_NE(page.find("PC1"), std::string::npos);
}

TEST_F(WebServerTest, RequestsWithoutAnAnswerCloseWithoutAByte) {
  const std::string grant = "GRANT /vorn/token?computer=PC1 HTTP/1.0\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"foreign path", request("GRANT", "/index.html?computer=PC1")},
      {"root with a query", request("GET", "/?x=1")},
      {"double slash", request("GET", "//")},
      {"version 3", request("GRANT", "/vorn/token?3&token=PC1")},
      {"unknown method word", request("FETCH", "/vorn/token?computer=PC1")},
      {"version 2 renewal ending with its digits", request("RENEW", "/vorn/token?2")},
      {"version 1 renewal of the prefix alone", request("RENEW", "/vorn/token")},
      {"empty request line", "\r\n\r\n"},
      {"no request line end", "GRANT /vorn/token?computer=PC1"},
      {"length not a number", grant + "Content-Length: abc\r\n\r\n"},
      {"declared body over the maximum", grant + "Content-Length: 10485761\r\n\r\n"},
      {"over the maximum without a blank", grant + "Content-Length:10485761\r\n\r\n"},
      {"gigabytes without a blank", grant + "Content-Length:9000000000\r\n\r\n"},
  };
  testing::internal::CaptureStdout();  // the warnings of the unsupported requests
  for (const Case& c : cases) EXPECT_EQ(rawExchange(port, c.bytes), "") << c.name;
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(leases().empty());
}

TEST_F(WebServerTest, DeclaredBodyWithinTheMaximumIsRead) {
  const std::string grant = "GRANT /vorn/token?computer=PC1 HTTP/1.0\r\n";
  EXPECT_EQ(grantFields(bodyOf(rawExchange(port, grant + "Content-Length: 5\r\n\r\nhello"))).size(), 5u);
  EXPECT_EQ(grantFields(bodyOf(rawExchange(port, grant + "content-length:12\r\n\r\nhello, world"))).size(),
            5u);
}

TEST_F(WebServerTest, RequestTargetMayBeOneByteShorterThan64KiB) {
  const auto targetOf = [](const std::string& tokenId, std::size_t length) {
    std::string target = "/vorn/token?computer=" + tokenId + "&pad=";
    target.resize(length, 'x');
    return target;
  };
  EXPECT_EQ(grantFields(answer("GRANT", targetOf("LONG1", 65535))).size(), 5u);
  EXPECT_EQ(rawExchange(port, request("GRANT", targetOf("LONG2", 65536))), "");
  const std::vector<vorn::TokenLease> held = leases();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].tokenId, "LONG1");
}

TEST_F(WebServerTest, SecondRequestOnAConnectionGetsNoAnswer) {
  const std::string both = request("GET", "/vorn/probe") + request("GRANT", "/vorn/token?computer=PC1");
  // One whole reply and nothing after it: bodyOf checks the length.
  EXPECT_EQ(bodyOf(rawExchange(port, both)), ackText);
  EXPECT_TRUE(leases().empty());
}

TEST_F(WebServerTest, ClientThatLeavesBeforeReadingDoesNotStopTheServer) {
  // A page of many writes: the server goes on writing after the client's system has
  // refused the first part (each write then fails with a broken pipe).
  std::vector<vorn::TokenLease> many;
  for (int i = 0; i < 500; ++i) {
    many.emplace_back(4, 2, 0, "T" + std::to_string(i), std::string(100, 'l'), "127.0.0.1", now,
                      now + 7200, std::string(100, 'c'), "7.1");
  }
  startServer(vorn::requestDeadline, 500, many);
  for (int i = 0; i < 3; ++i) {
    RawConnection leaving(port);
    ASSERT_TRUE(leaving.connected());
    ASSERT_TRUE(leaving.send(request("GET", "/")));
  }
  EXPECT_EQ(answer("GET", "/vorn/probe"), ackText);
}

TEST_F(WebServerTest, PoolEmptiesAndRefillsWhenLeasesExpire) {
  EXPECT_EQ(grantFields(answer("GRANT", "/vorn/token?computer=A")).size(), 5u);
  EXPECT_EQ(grantFields(answer("GRANT", "/vorn/token?computer=B")).size(), 5u);
  EXPECT_EQ(answer("GRANT", "/vorn/token?computer=C"), noTokenText);

  platform::setTestClock(now + vorn::profile().leaseHours() * 3600);
  EXPECT_EQ(answer("GRANT", "/vorn/token?computer=C"), noTokenText);

  platform::setTestClock(now + vorn::profile().leaseHours() * 3600 + 1);
  EXPECT_EQ(grantFields(answer("GRANT", "/vorn/token?computer=C")).size(), 5u);
  const std::vector<vorn::TokenLease> held = leases();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].tokenId, "C");
}

TEST_F(WebServerTest, ConnectionThatDeliversNoRequestIsClosedAtItsDeadline) {
  startServer(300ms);
  for (const char* sent : {"", "GRANT /vorn/token?computer=PC1 HTTP/1.0\r\n"}) {
    RawConnection idle(port);
    ASSERT_TRUE(idle.connected());
    ASSERT_TRUE(idle.send(sent));
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    EXPECT_EQ(idle.receiveAll(closed, 5000), "") << '"' << sent << '"';
    EXPECT_TRUE(closed) << '"' << sent << '"';
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << '"' << sent << '"';
  }
  // The deadline ends once a request is read, and the server goes on serving.
  EXPECT_EQ(answer("GET", "/vorn/probe"), ackText);
}

TEST_F(WebServerTest, StatisticsCountAnsweredRequestsAndVersionRefusals) {
  state->table().changeSettings([](Data& data) { data.requiredAppVersion = "7.1"; });
  EXPECT_EQ(answer("GRANT", "/vorn/token?2&token=T1&login=ann&version=7.0"), refusalText);
  EXPECT_EQ(grantFields(answer("GRANT", "/vorn/token?2&token=T2&login=bob&version=7.1")).size(), 5u);
  EXPECT_EQ(answer("GET", "/vorn/probe"), ackText);
  // No answer, so no time: a scanner's requests do not dilute the times of the clients.
  EXPECT_EQ(rawExchange(port, request("GET", "/index.html")), "");

  const vorn::RequestStatistics::Snapshot seen = server->requestStatistics().snapshot();
  std::uint64_t answered = 0;
  for (std::uint64_t n : seen.latency) answered += n;
  EXPECT_EQ(answered, 3u);
  EXPECT_EQ(seen.versionRefusals, 1u);
  // Each connection has left the handler before the client sees it closed.
  EXPECT_EQ(seen.openConnections, 0);
}

TEST_F(WebServerTest, StatisticsCountAConnectionWhileTheHandlerHasIt) {
  const auto openConnectionsReach = [this](std::int64_t expected) {
    // The handler takes the connection on a thread of its own, at a moment the test
    // cannot see: it looks until the count is there, for at most 10 seconds.
    for (int attempt = 0; attempt < 10000; ++attempt) {
      if (server->requestStatistics().snapshot().openConnections == expected) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  RawConnection waiting(port);
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.send("GET / HTTP/1.0\r\n"));
  EXPECT_TRUE(openConnectionsReach(1));
  waiting.abort();
  EXPECT_TRUE(openConnectionsReach(0));
}

TEST_F(WebServerTest, ListensAgainAfterAnAcceptFails) {
  // The client's socket is made first; then the process may open no more descriptors,
  // so the server's accept of this connection fails (EMFILE), and dlib closes its
  // listener, which resets the connection waiting in its queue.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  const int lowestFree = ::dup(client);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  pollfd ended{client, POLLIN, 0};
  const bool reset = connected && ::poll(&ended, 1, 5000) == 1;
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ::close(client);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(reset) << "the failed accept left the listener open";

  // The listener opens again after a short pause; until then connections are refused.
  bool listening = false;
  for (int attempt = 0; attempt < 50 && !listening; ++attempt) {
    std::this_thread::sleep_for(100ms);
    listening = RawConnection(port).connected();
  }
  ASSERT_TRUE(listening) << "the listener stayed closed";
  EXPECT_EQ(answer("GET", "/vorn/probe"), ackText);
}

}  // namespace
