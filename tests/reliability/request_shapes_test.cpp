// A thousand connections of one hostile shape at a time, each shape on a fresh server
// program: the server must keep its peak resident memory (VmHWM) under 256 MiB, and
// answer a well-behaved client's grants within a second while they hang on. The shapes
// are what a client can send within every limit of a single request: nothing at all,
// a declared body sent slowly, a body sent whole with the connection left open, a form
// typed in a way the check of the form's header might miss, a request head of a
// megabyte of short header lines, one of Cookie lines of thousands of cookies, and a
// head just within the bounds that never ends.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/reliability/http_client.h"
#include "tests/reliability/server_process.h"
#include "tests/reliability/test_support.h"
#include "tests/support/free_port.h"
#include "tests/support/raw_http.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int connections = 1000;
constexpr int batch = 50;
constexpr long peakCeilingKb = 256 * 1024;
constexpr double grantCeilingSeconds = 1.0;

// Connections that each send the same bytes, as far as the server takes them and never
// waiting for it: `perRound` bytes at most on each connection per round. Use an object
// from one thread.
class HostileClients {
 public:
  HostileClients(std::string bytes, std::size_t perRound)
      : bytes_(std::move(bytes)), perRound_(perRound) {}
  ~HostileClients() {
    for (const Client& c : clients_) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }
  HostileClients(const HostileClients&) = delete;
  HostileClients& operator=(const HostileClients&) = delete;

  // Opens `count` more connections to 127.0.0.1:`port`. Returns how many connected.
  int open(int port, int count) {
    int opened = 0;
    for (int i = 0; i < count; ++i) {
      const int fd = connectToLoopback(port);
      if (fd < 0) continue;
      clients_.push_back({fd, 0});
      ++opened;
    }
    return opened;
  }

  // One round: sends on each open connection the next of its bytes, as far as they go
  // without waiting; a connection that has sent them all is looked at for the server's
  // end or its answer. Returns how many connections are still open.
  int pump() {
    int open = 0;
    for (Client& c : clients_) {
      if (c.fd < 0) continue;
      if (c.sent < bytes_.size()) {
        const std::size_t size = std::min(perRound_, bytes_.size() - c.sent);
        const ssize_t n =
            ::send(c.fd, bytes_.data() + c.sent, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          closeClient(c);
          continue;
        }
        if (n > 0) c.sent += static_cast<std::size_t>(n);
      } else {
        char byte;
        const ssize_t n = ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) ++answered_;
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          closeClient(c);
          continue;
        }
      }
      ++open;
    }
    return open;
  }

  int total() const { return static_cast<int>(clients_.size()); }
  // Connections that were answered; the others the server closed, or still hold.
  int answered() const { return answered_; }

 private:
  struct Client {
    int fd;
    std::size_t sent;
  };
  static void closeClient(Client& c) {
    ::close(c.fd);
    c.fd = -1;
  }

  const std::string bytes_;
  const std::size_t perRound_;
  std::vector<Client> clients_;
  int answered_ = 0;
};

struct Shape {
  const char* name;
  std::string bytes;
  std::size_t perRound;  // bytes sent on each connection per round
  bool answered;         // whether each connection gets an answer
};

constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

std::string grantLine(const std::string& tokenId) {
  return "GRANT /vorn/token?2&token=" + tokenId +
         "&login=shape&computer=PC&version=7.1 HTTP/1.0\r\n";
}

std::vector<Shape> shapes() {
  std::string shortLines = "GET / HTTP/1.0\r\n";
  for (int i = 0; shortLines.size() < 1000000; ++i) {
    std::ostringstream line;
    line << 'h' << std::hex << i << ":\r\n";
    shortLines += line.str();
  }
  std::string cookies = "GET / HTTP/1.0\r\n";
  for (int i = 0; cookies.size() < 1000000;) {
    std::string line = "Cookie: ";
    while (line.size() < 64000) line += "c" + std::to_string(i++) + "=;";
    cookies += line + "\r\n";
  }
  std::string withinBounds = "GET / HTTP/1.0\r\n";
  for (int i = 0; i < 90; ++i) {
    withinBounds += "X-Pad-" + std::to_string(i) + ": " + std::string(990, 'p') + "\r\n";
  }
  return {
      {"idle: nothing sent", "", unlimited, false},
      {"a declared body of 10 MiB sent slowly",
       grantLine("SLOW") + "Content-Length: 10485760\r\n\r\n" + std::string(10485760, 'b'), 1024, false},
      {"a grant with a body of 64 KiB, the connection left open",
       grantLine("BODY") + "Content-Length: 65536\r\n\r\n" + std::string(65536, 'b'), unlimited, true},
      {"a form of 10 MiB typed right after the colon, the body held back",
       "POST / HTTP/1.0\r\nContent-Type:Xapplication/x-www-form-urlencoded\r\n"
       "Content-Length: 10485760\r\n\r\n",
       unlimited, false},
      {"a head of 1 MB of short header lines", shortLines, unlimited, false},
      {"a head of 1 MB of Cookie lines", cookies, unlimited, false},
      {"a head of 90 header lines of 1 KB that never ends", withinBounds, unlimited, false},
  };
}

// A grant asked for by a well-behaved client: the seconds it took, or nothing when it
// was not answered with a grant.
std::optional<double> grantSeconds(int port, const std::string& tokenId) {
  const rel::Exchange reply =
      rel::exchange(port, rel::grantRequestV2(tokenId, "normal", "PC", "7.1"), 5000);
  const std::optional<std::string> body = rel::replyBody(reply.bytes);
  if (!body) return std::nullopt;
  const std::optional<rel::Grant> grant = rel::parseGrant(*body);
  if (!grant || grant->code != rel::expectedGrantCode(tokenId, 0)) return std::nullopt;
  return reply.seconds;
}

TEST(RequestShapes, AThousandConnectionsOfEachShapeStayUnder256MiBAndLeaveGrantsAnswered) {
  ASSERT_GE(rel::raiseOwnFileLimit(4096), connections + 100);
  const std::vector<Shape> all = shapes();
  for (std::size_t s = 0; s < all.size(); ++s) {
    const Shape& shape = all[s];
    SCOPED_TRACE(shape.name);
    rel::StateDirectory state;
    const int port = freePort();
    ASSERT_GT(port, 0);
    state.writeRecord(rel::recordText(connections + 100, 0, port, {}));
    rel::ServerProcess server(std::string(VORN_RELIABILITY_OUT) + "/request-shapes-server.txt");
    ASSERT_TRUE(server.started() && server.waitUntilServing(port, 20s)) << server.output();
    const long startKb = rel::procStatusValue(server.pid(), "VmHWM");
    long peakKb = startKb;
    const auto stillSmall = [&] {
      peakKb = rel::procStatusValue(server.pid(), "VmHWM");
      return peakKb < peakCeilingKb;
    };

    // A grant asked for by a well-behaved client after each batch, while the server
    // deals with it, and after each later round.
    std::vector<double> grants;
    int unanswered = 0;
    const auto askForAGrant = [&] {
      const std::string tokenId =
          "G" + std::to_string(s) + "N" + std::to_string(grants.size() + unanswered);
      const std::optional<double> seconds = grantSeconds(port, tokenId);
      if (seconds) {
        grants.push_back(*seconds);
      } else {
        ++unanswered;
      }
    };
    // In batches, each pushed at the server for a few rounds before the next, so that a
    // server that holds what they send is caught before it has taken gigabytes.
    HostileClients clients(shape.bytes, shape.perRound);
    while (clients.total() < connections && stillSmall()) {
      ASSERT_EQ(clients.open(port, batch), batch);
      for (int round = 0; round < 20; ++round) {
        clients.pump();
        std::this_thread::sleep_for(5ms);
      }
      askForAGrant();
    }
    // Then rounds every quarter of a second, for the connections that hang on.
    int stillOpen = 0;
    for (int round = 0; round < 5 && stillSmall(); ++round) {
      std::this_thread::sleep_for(250ms);
      stillOpen = clients.pump();
      askForAGrant();
    }
    stillSmall();
    EXPECT_EQ(clients.total(), connections);
    if (shape.answered) {
      EXPECT_EQ(clients.answered(), connections);
    }
    EXPECT_LT(peakKb, peakCeilingKb);
    EXPECT_EQ(unanswered, 0) << "grants not answered while the connections hung on";
    const double median = rel::percentile(grants, 50);
    const double slowest = rel::percentile(grants, 100);
    EXPECT_LT(slowest, grantCeilingSeconds);
    EXPECT_TRUE(server.running());

    const std::string prefix = std::string(shape.name) + ": ";
    rel::figure(prefix + "connections / answered / still open after the rounds",
                std::to_string(clients.total()) + " / " + std::to_string(clients.answered()) +
                    " / " + std::to_string(stillOpen));
    rel::figure(prefix + "server peak resident before / with them (MiB)",
                rel::fixed(static_cast<double>(startKb) / 1024, 1) + " / " +
                    rel::fixed(static_cast<double>(peakKb) / 1024, 1));
    rel::figure(prefix + "grants answered / median / slowest (ms)",
                std::to_string(grants.size()) + " / " + rel::fixed(median * 1000, 1) + " / " +
                    rel::fixed(slowest * 1000, 1));
  }
}

}  // namespace
