// Connections that the server must outlast: a thousand that send nothing, and more
// connections at once than the server serves at once, also when the system lets it
// open far fewer descriptors than it would like. The server program runs as an
// operator starts it; the test talks to it over 127.0.0.1 only.
//
// The server serves at most 1000 connections at a time and gives each 10 seconds to
// deliver its request. When every place but one is taken by connections that have
// sent nothing, the one that has waited longest is closed to make room; so idle
// connections hold up a client that does send its request for a moment only. When an
// accept fails (out of descriptors), the server opens its listener again after a
// short pause.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/fixed_texts.h"
#include "tests/reliability/http_client.h"
#include "tests/reliability/idle_connections.h"
#include "tests/reliability/server_process.h"
#include "tests/reliability/test_support.h"
#include "tests/support/free_port.h"
#include "http/web_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server's date setting: 2026-12-31, day 20818.
constexpr std::int64_t dateValue = 1798675200;
constexpr std::int32_t dayNumber = 20818;
// The time each connection has to deliver its request.
constexpr auto requestDeadline = 10s;

// A state directory on tmpfs when there is one: every grant rewrites the record with
// fsync, and the disk is not what these tests are about.
std::string stateParent() {
  return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
}

// Whether `exchange` brought a whole reply holding a grant for `tokenId`.
bool isGrantFor(const rel::Exchange& exchange, const std::string& tokenId) {
  const std::optional<std::string> body = rel::replyBody(exchange.bytes);
  if (!body) return false;
  const std::optional<rel::Grant> grant = rel::parseGrant(*body);
  return grant && grant->code == rel::expectedGrantCode(tokenId, dayNumber);
}

// Polls /proc until `pid` has at most (or, with `atLeast`, at least) `count` open
// descriptors, or `timeout` passed. Returns the last count read.
long waitForDescriptors(pid_t pid, long count, bool atLeast, std::chrono::milliseconds timeout) {
  const Clock::time_point giveUp = Clock::now() + timeout;
  long now = rel::openDescriptors(pid);
  while ((atLeast ? now < count : now > count) && Clock::now() < giveUp) {
    std::this_thread::sleep_for(20ms);
    now = rel::openDescriptors(pid);
  }
  return now;
}

// Asks for a grant until one is answered or `timeout` passed; each try has 2 seconds.
// Returns the seconds it took, or nothing.
std::optional<double> grantAnsweredWithin(int port, const std::string& tokenId,
                                          std::chrono::milliseconds timeout) {
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < timeout) {
    const rel::Exchange reply =
        rel::exchange(port, rel::grantRequestV2(tokenId, "after", "PC-AFTER", "7.1"), 2000);
    if (isGrantFor(reply, tokenId)) {
      return std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(Connections, AThousandIdleConnectionsNeitherShutOutAGrantNorOutliveTheirDeadline) {
  constexpr int idleCount = 1000;
  ASSERT_GE(rel::raiseOwnFileLimit(4096), idleCount + 100);
  rel::StateDirectory state(stateParent());
  const int port = freePort();
  state.writeRecord(rel::recordText(10, dateValue, port, {}));
  rel::ServerProcess server(state.path() + "/server.out");
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.waitUntilServing(port, 15s)) << server.output();
  // The server side of the probe that found it serving may still be open for a moment:
  // the baseline is the lowest count seen over half a second.
  long baseline = rel::openDescriptors(server.pid());
  for (const Clock::time_point settled = Clock::now() + 500ms; Clock::now() < settled;) {
    std::this_thread::sleep_for(20ms);
    baseline = std::min(baseline, rel::openDescriptors(server.pid()));
  }
  const std::string baselineDescriptors = rel::describeDescriptors(server.pid());

  rel::IdleConnections idle(port, idleCount, 10s);
  ASSERT_EQ(idle.opened(), idleCount);
  // One descriptor per idle connection that the server has accepted; the last one
  // accepted pushes the oldest out.
  const long held = waitForDescriptors(server.pid(), baseline + idleCount - 1, true, 10s);
  EXPECT_GE(held, baseline + idleCount - 1) << "the server did not accept every idle connection";

  // The functional bound: a client that sends its request is answered at once, not
  // after the idle connections' deadline.
  const rel::Exchange grant =
      rel::exchange(port, rel::grantRequestV2("IDLE0001", "ann", "PC-ANN", "7.1"), 2000);
  EXPECT_TRUE(isGrantFor(grant, "IDLE0001"))
      << "no grant within 2 s while " << idleCount << " connections idled: \""
      << grant.bytes.substr(0, 120) << "\" after " << grant.seconds << " s";

  const int closed = idle.waitUntilServerClosesAll(requestDeadline + 15s);
  EXPECT_EQ(closed, idleCount) << "idle connections the server had not closed after its deadline";
  std::vector<double> closedAfter = idle.closedAfter();
  const long pushedOut = std::count_if(closedAfter.begin(), closedAfter.end(), [](double s) {
    return s < std::chrono::duration<double>(requestDeadline).count() - 1;
  });
  // Two make room: one for the last idle connection, one for the grant.
  EXPECT_LE(pushedOut, 2) << "idle connections closed before their deadline";
  const long after = waitForDescriptors(server.pid(), baseline, false, 10s);
  EXPECT_LE(after, baseline) << "the server kept descriptors of closed connections; open before:\n"
                             << baselineDescriptors << "open now:\n"
                             << rel::describeDescriptors(server.pid());
  EXPECT_TRUE(server.running());

  rel::figure("idle connections held", std::to_string(idle.opened()));
  rel::figure("grant latency with the idle connections held (ms)",
              rel::fixed(grant.seconds * 1000, 1));
  rel::figure("idle connections closed early to make room", std::to_string(pushedOut));
  rel::figure("idle connections closed by the server, first (s after opening)",
              rel::fixed(rel::percentile(closedAfter, 0), 2));
  rel::figure("idle connections closed by the server, median (s)",
              rel::fixed(rel::percentile(closedAfter, 50), 2));
  rel::figure("idle connections closed by the server, last (s)",
              rel::fixed(rel::percentile(closedAfter, 100), 2));
  rel::figure("server descriptors: before / idle held / after",
              std::to_string(baseline) + " / " + std::to_string(held) + " / " +
                  std::to_string(after));
}

// What came of the requests sent during a flood.
struct FloodResult {
  std::atomic<int> answered{0};  // a whole reply with the right body
  std::atomic<int> dropped{0};   // connected, but closed or timed out without a whole reply
  std::atomic<int> refused{0};   // no connection
  std::vector<double> secondsAnswered;
};

// `count` clients at once, each sending `rounds` requests a quarter of a second apart,
// each on a new connection: every third asks for a grant, the others probe.
void sendRequestsAtOnce(int port, int count, int rounds, FloodResult& result) {
  std::vector<std::vector<double>> seconds(static_cast<std::size_t>(count));
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < rounds; ++round) {
        if (round > 0) std::this_thread::sleep_for(250ms);
        const int n = i * rounds + round;
        const std::string tokenId = "F" + std::to_string(1000000 + n);
        const bool grant = n % 3 == 0;
        const rel::Exchange reply =
            rel::exchange(port,
                          grant ? rel::grantRequestV2(tokenId, "flood", "PC-FLOOD", "7.1")
                                : rel::probeRequest(),
                          15000);
        const std::optional<std::string> body = rel::replyBody(reply.bytes);
        if (grant ? isGrantFor(reply, tokenId) : body && *body == "OK") {
          ++result.answered;
          seconds[static_cast<std::size_t>(i)].push_back(reply.seconds);
        } else if (reply.connected) {
          ++result.dropped;
        } else {
          ++result.refused;
        }
      }
    });
  }
  go = true;
  for (std::thread& client : clients) client.join();
  for (const std::vector<double>& s : seconds) {
    result.secondsAnswered.insert(result.secondsAnswered.end(), s.begin(), s.end());
  }
}

TEST(Connections, MoreConnectionsThanTheServerServesAtOnceLeaveItServing) {
  constexpr int idleCount = 900;
  constexpr int clientCount = 300;
  constexpr int rounds = 4;
  constexpr int requestCount = clientCount * rounds;
  struct Case {
    const char* name;
    std::optional<long> hardFileLimit;
    bool everyRequestAnswered;
  };
  // With a hard limit of 256 the server cannot raise its own limit to what 1000
  // connections need: its accepts fail once its descriptors run out.
  const Case cases[] = {
      {"limit raised by the server", std::nullopt, true},
      {"hard limit 256", 256, false},
  };
  ASSERT_GE(rel::raiseOwnFileLimit(4096), idleCount + clientCount + 100);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rel::StateDirectory state(stateParent());
    const int port = freePort();
    state.writeRecord(rel::recordText(requestCount + 50, dateValue, port, {}));
    rel::ServerProcess::Options options;
    options.fileLimitHard = c.hardFileLimit;
    rel::ServerProcess server(state.path() + "/server.out", options);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.waitUntilServing(port, 15s)) << server.output();
    const long fileLimit = rel::openFileLimit(server.pid());

    const Clock::time_point floodStart = Clock::now();
    FloodResult flood;
    long peakDescriptors = 0;
    int idleOpened = 0, idleClosedByServer = 0;
    {
      rel::IdleConnections idle(port, idleCount, 10s);
      idleOpened = idle.opened();
      sendRequestsAtOnce(port, clientCount, rounds, flood);
      peakDescriptors = rel::openDescriptors(server.pid());
      idleClosedByServer = idle.waitUntilServerClosesAll(0ms);
    }
    const double floodSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();

    ASSERT_TRUE(server.running()) << server.output();
    const std::optional<double> servingAgain =
        grantAnsweredWithin(port, "AFTER001", requestDeadline + 5s);
    EXPECT_TRUE(servingAgain.has_value()) << "no grant answered after the flood\n"
                                          << server.output();
    const std::string output = server.output();
    int listenerRestarts = 0;
    for (std::size_t at = output.find(vorn::listenerFailedText); at != std::string::npos;
         at = output.find(vorn::listenerFailedText, at + 1)) {
      ++listenerRestarts;
    }
    if (c.everyRequestAnswered) {
      EXPECT_EQ(flood.answered.load(), requestCount)
          << flood.dropped.load() << " dropped, " << flood.refused.load() << " refused";
      EXPECT_EQ(listenerRestarts, 0);
    } else {
      // Otherwise the case would not show what it is for.
      EXPECT_GE(listenerRestarts, 1) << "no accept failed: " << output;
    }

    const std::string prefix = std::string(c.name) + ": ";
    rel::figure(prefix + "server open-file limit", std::to_string(fileLimit));
    rel::figure(prefix + "connections at once (idle opened + clients)",
                std::to_string(idleOpened) + " + " + std::to_string(clientCount));
    rel::figure(prefix + "requests sent", std::to_string(requestCount));
    rel::figure(prefix + "requests answered / dropped / refused",
                std::to_string(flood.answered.load()) + " / " +
                    std::to_string(flood.dropped.load()) + " / " +
                    std::to_string(flood.refused.load()));
    rel::figure(prefix + "answer time p50 / p99 / max (ms)",
                rel::fixed(rel::percentile(flood.secondsAnswered, 50) * 1000, 1) + " / " +
                    rel::fixed(rel::percentile(flood.secondsAnswered, 99) * 1000, 1) + " / " +
                    rel::fixed(rel::percentile(flood.secondsAnswered, 100) * 1000, 1));
    rel::figure(prefix + "idle connections closed by the server during the flood",
                std::to_string(idleClosedByServer));
    rel::figure(prefix + "server descriptors after the requests", std::to_string(peakDescriptors));
    rel::figure(prefix + "listener reopened after failed accepts", std::to_string(listenerRestarts));
    rel::figure(prefix + "flood duration (s)", rel::fixed(floodSeconds, 2));
    if (servingAgain) {
      rel::figure(prefix + "grant answered after the flood within (s)",
                  rel::fixed(*servingAgain, 2));
    }
  }
}

}  // namespace
