// The server on the wire: a real web_server on 127.0.0.1, spoken to byte for byte.
#include "http/web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>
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

  // Whether the count of connections the handler has reaches `expected`. The handler
  // takes and leaves connections on threads of its own, at moments the test cannot
  // see: it looks until the count is there, for at most 10 seconds.
  bool openConnectionsReach(std::int64_t expected) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
      if (server->requestStatistics().snapshot().openConnections == expected) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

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
  EXPECT_EQ(page, buildStatusPage(statusPageHead(state->data, leases().size()), leases()));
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
      {"body shorter than declared", grant + "Content-Length: 12\r\n\r\nhello"},
      // No request of the protocol sends a form; dlib's parser would read a form body
      // whole, before the server could look at its length.
      {"form post", "POST / HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: 3\r\n\r\nx=1"},
  };
  testing::internal::CaptureStdout();  // the warnings of the unsupported requests
  for (const Case& c : cases) EXPECT_EQ(rawExchange(port, c.bytes), "") << c.name;
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(leases().empty());
}

TEST_F(WebServerTest, DeclaredBodyWithinTheMaximumIsRead) {
  // The probe answers any method, POST and PUT with a body that is not a form too.
  for (const char* method : {"POST", "PUT"}) {
    EXPECT_EQ(bodyOf(rawExchange(port, std::string(method) +
                                           " /vorn/probe HTTP/1.0\r\nContent-Type: text/plain\r\n"
                                           "Content-Length: 5\r\n\r\nhello")),
              "OK")
        << method;
  }
  const std::string grant = "GRANT /vorn/token?computer=PC1 HTTP/1.0\r\n";
  EXPECT_EQ(grantFields(bodyOf(rawExchange(port, grant + "Content-Length: 5\r\n\r\nhello"))).size(), 5u);
  EXPECT_EQ(grantFields(bodyOf(rawExchange(port, grant + "content-length:12\r\n\r\nhello, world"))).size(),
            5u);
}

TEST_F(WebServerTest, DeclaredBodyOfTheWholeMaximumIsReadAndTheRequestServed) {
  const std::string body(10485760, 'b');
  const std::string grant = "GRANT /vorn/token?computer=PC1 HTTP/1.0\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n";
  EXPECT_EQ(grantFields(bodyOf(rawExchange(port, grant + body))).size(), 5u);
  EXPECT_EQ(leases().size(), 1u);
}

// Each field of the request line and each header line may hold 65535 bytes, not
// counting the CR LF (or the LF alone) that ends its line; one of 65536 drops the
// request.
TEST_F(WebServerTest, RequestFieldsAndHeaderLinesMayBeOneByteShorterThan64KiB) {
  const auto padded = [](std::string text, std::size_t length) {
    text.resize(length, 'x');
    return text;
  };
  struct Case {
    const char* name;
    std::string tokenId;
    std::string bytes;
    bool served;
  };
  const std::string grantOf = "GRANT /vorn/token?computer=";
  const Case cases[] = {
      {"target of 65535", "TARGET1",
       request("GRANT", padded("/vorn/token?computer=TARGET1&pad=", 65535)), true},
      {"target of 65536", "TARGET2",
       request("GRANT", padded("/vorn/token?computer=TARGET2&pad=", 65536)), false},
      {"protocol text of 65535", "PROTO1",
       grantOf + "PROTO1 " + padded("HTTP/1.0", 65535) + "\r\n\r\n", true},
      {"protocol text of 65536", "PROTO2",
       grantOf + "PROTO2 " + padded("HTTP/1.0", 65536) + "\r\n\r\n", false},
      {"header line of 65535", "HEADER1",
       grantOf + "HEADER1 HTTP/1.0\r\n" + padded("X-Pad: ", 65535) + "\r\n\r\n", true},
      {"header line of 65536", "HEADER2",
       grantOf + "HEADER2 HTTP/1.0\r\n" + padded("X-Pad: ", 65536) + "\r\n\r\n", false},
      {"header line of 65535 ended by LF alone", "HEADER3",
       grantOf + "HEADER3 HTTP/1.0\r\n" + padded("X-Pad: ", 65535) + "\n\r\n", true},
      {"header line of 65536 ended by LF alone", "HEADER4",
       grantOf + "HEADER4 HTTP/1.0\r\n" + padded("X-Pad: ", 65536) + "\n\r\n", false},
  };
  for (const Case& c : cases) {
    const std::string reply = rawExchange(port, c.bytes);
    EXPECT_EQ(!reply.empty(), c.served) << c.name;
    if (c.served) {
      EXPECT_EQ(grantFields(bodyOf(reply)).size(), 5u) << c.name;
    }
    const std::vector<vorn::TokenLease> held = leases();
    const bool granted = std::any_of(held.begin(), held.end(), [&](const vorn::TokenLease& l) {
      return l.tokenId == c.tokenId;
    });
    EXPECT_EQ(granted, c.served) << c.name;
    state->table().release(c.tokenId);
  }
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

TEST_F(WebServerTest, ClientThatNeverReadsItsReplyIsCutOffAtTheDeadline) {
  // A status page of some 7 MB: more than the systems' buffers take in on both ends
  // (at most 4 MiB on the sending side here, and what the client allows on its own),
  // so that the server's writing waits for the client. Texts of the longest kept, each
  // byte escaped five times over.
  std::vector<vorn::TokenLease> many;
  for (int i = 0; i < 8000; ++i) {
    many.emplace_back(4, 2, 0, "T" + std::to_string(i), std::string(vorn::maxLoginLength, '&'),
                      "127.0.0.1", now, now + 7200, std::string(vorn::maxComputerLength, '&'),
                      std::string(vorn::maxAppVersionLength, '&'));
  }
  startServer(300ms, 8000, many);
  const std::size_t pageSize = buildStatusPage(statusPageHead(state->data, leases().size()), leases()).size();
  ASSERT_GT(pageSize, 5u << 20);

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  const int smallest = 1;  // the system raises it to its own least
  ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string get = request("GET", "/");
  ASSERT_EQ(::send(client, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));

  // The handler leaves the connection, without the client reading a byte.
  EXPECT_TRUE(openConnectionsReach(1));
  EXPECT_TRUE(openConnectionsReach(0)) << "the handler still writes to a client that never reads";
  // What the client gets when it reads at last is the start of the reply, then the end.
  std::string received;
  char buffer[65536];
  for (;;) {
    pollfd readable{client, POLLIN, 0};
    if (::poll(&readable, 1, 5000) != 1) break;
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(client);
  EXPECT_LT(received.size(), pageSize);
  EXPECT_EQ(received.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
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


// The connection handler fed through streams of the test's own, with the closing of a
// connection at its deadline reported to the test in place of dlib's shutdown of a
// socket: the test picks the moment at which a deadline passes, by waiting for it.
class ClosedConnections {
 public:
  void close(std::uint64_t id) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ids_.push_back(id);
    }
    changed_.notify_all();
  }

  // Waits until connection `id` has been closed, for at most 10 seconds, far beyond the
  // deadlines of the tests: the wait runs out only when the handler has a fault, which
  // then fails the test instead of hanging it. Whether it was closed.
  bool waitFor(std::uint64_t id) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] {
      return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> ids_;
};

class StreamedWebServer : public vorn::web_server {
 public:
  StreamedWebServer(Data& data, vorn::TokenTable& table, std::chrono::milliseconds deadline,
                    ClosedConnections& closed)
      : vorn::web_server(data, table, deadline,
                         [&closed](std::uint64_t id) { closed.close(id); }) {}
  ~StreamedWebServer() override { clear(); }

  void handle(std::istream& in, std::ostream& out, std::uint64_t id) {
    on_connect(in, out, "127.0.0.1", "127.0.0.1", 40000, 8080, id);
  }
};

// A request whose last byte is handed out only once `beforeLastByte` has returned: the
// moment in which the client has sent everything but the server has not yet read it.
class InputHeldBeforeItsLastByte : public std::streambuf {
 public:
  InputHeldBeforeItsLastByte(std::string bytes, std::function<void()> beforeLastByte)
      : bytes_(std::move(bytes)), beforeLastByte_(std::move(beforeLastByte)) {
    setg(&bytes_[0], &bytes_[0], &bytes_[0] + bytes_.size() - 1);
  }

 protected:
  int_type underflow() override {
    char* const last = &bytes_[0] + bytes_.size() - 1;
    if (gptr() != last) return traits_type::eof();
    beforeLastByte_();
    setg(&bytes_[0], last, last + 1);
    return traits_type::to_int_type(*last);
  }

 private:
  std::string bytes_;
  std::function<void()> beforeLastByte_;
};

// A client that takes no byte of its reply: the first write waits until the connection
// is closed, and then every write fails, as on a socket that has been shut down.
class OutputNeverRead : public std::streambuf {
 public:
  explicit OutputNeverRead(std::function<bool()> waitUntilClosed)
      : waitUntilClosed_(std::move(waitUntilClosed)) {}

  // Whether the connection was closed while a write waited.
  bool closedWhileWriting() const { return closedWhileWriting_; }

 protected:
  int_type overflow(int_type) override {
    stall();
    return traits_type::eof();
  }
  std::streamsize xsputn(const char*, std::streamsize) override {
    stall();
    return 0;
  }

 private:
  void stall() {
    if (stalled_) return;
    stalled_ = true;
    closedWhileWriting_ = waitUntilClosed_();
  }

  std::function<bool()> waitUntilClosed_;
  bool stalled_ = false;
  bool closedWhileWriting_ = false;
};

class WebServerHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setTestClock(now);
    state.data.tokenCount = 2;
  }
  void TearDown() override {
    server.reset();
    platform::clearTestClock();
  }

  StreamedWebServer& serve(std::chrono::milliseconds deadline) {
    server.reset();
    server = std::make_unique<StreamedWebServer>(state.data, state.table(), deadline, closed);
    return *server;
  }

  TestState state{"Web Server Test", "test"};
  ClosedConnections closed;
  std::unique_ptr<StreamedWebServer> server;
};

// The watchdog closes a connection when its deadline passes. A request that was
// complete but not yet taken over by then is dropped before it changes anything:
// otherwise the grant would be made and saved, and its reply cut off.
TEST_F(WebServerHandlerTest, RequestWhoseDeadlinePassedBeforeItWasTakenOverChangesNothing) {
  const std::string grant = "GRANT /vorn/token?computer=PC1 HTTP/1.0\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool deadlinePasses;  // before the last byte is read
  };
  const Case cases[] = {
      {"deadline passes before the head's last byte", grant + "\r\n", true},
      {"deadline passes before the body's last byte", grant + "Content-Length: 5\r\n\r\nhello",
       true},
      {"request complete within its deadline", grant + "\r\n", false},
  };
  std::uint64_t id = 0;
  for (const Case& c : cases) {
    ++id;
    StreamedWebServer& handler = serve(c.deadlinePasses ? 1ms : 1h);
    InputHeldBeforeItsLastByte held(c.bytes, [&] {
      if (c.deadlinePasses) {
        EXPECT_TRUE(closed.waitFor(id)) << c.name;
      }
    });
    std::istream in(&held);
    std::ostringstream out;
    handler.handle(in, out, id);
    const std::vector<vorn::TokenLease> granted = state.leases();
    if (c.deadlinePasses) {
      EXPECT_EQ(out.str(), "") << c.name;
      EXPECT_TRUE(granted.empty()) << c.name;
    } else {
      EXPECT_EQ(grantFields(bodyOf(out.str())).size(), 5u) << c.name;
      EXPECT_EQ(granted.size(), 1u) << c.name;
    }
    for (const vorn::TokenLease& lease : granted) state.table().release(lease.tokenId);
  }
}

// Writing a reply has a deadline as reading a request has: a client that sends its
// request and never reads the answer would otherwise hold its connection, and the
// thread that serves it, for good.
TEST_F(WebServerHandlerTest, ReplyThatIsNeverReadIsCutOffAtItsDeadline) {
  StreamedWebServer& handler = serve(50ms);
  std::istringstream in("GET / HTTP/1.0\r\n\r\n");
  OutputNeverRead neverRead([this] { return closed.waitFor(1); });
  std::ostream out(&neverRead);
  handler.handle(in, out, 1);
  EXPECT_TRUE(neverRead.closedWhileWriting());
  // A reply cut off is no answered request: its time would only tell how long the
  // deadline is.
  const vorn::RequestStatistics::Snapshot seen = handler.requestStatistics().snapshot();
  std::uint64_t answered = 0;
  for (std::uint64_t n : seen.latency) answered += n;
  EXPECT_EQ(answered, 0u);
}

}  // namespace
