// The scrape listener on 127.0.0.1, scraped over HTTP.
#include "metrics/scrape_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/request_statistics.h"
#include "platform/clock.h"
#include "platform/network.h"
#include "tests/support/free_port.h"
#include "tests/support/raw_http.h"
#include "tests/support/test_state.h"

namespace {

constexpr std::int64_t now = 1700000000;

// The status code of an HTTP reply ("HTTP/1.x 200 OK..."), or "" when it is none.
std::string statusOf(const std::string& reply) {
  return reply.rfind("HTTP/1.", 0) == 0 && reply.size() > 12 ? reply.substr(9, 3) : "";
}

class ScrapeListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setTestClock(now);
    state.data.tokenCount = 2;
    port = freePort();
    ASSERT_GT(port, 0);
    address = "127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override { platform::clearTestClock(); }

  bool grant(const std::string& tokenId) {
    std::string encoded;
    return state.table().acquireToken(
        vorn::TokenLease(4, 2, 0, tokenId, "u", "127.0.0.1", now, now + 7200, "PC", "1"), encoded);
  }
  // The reply to a GET of `path`.
  std::string scrape(const std::string& path = "/metrics") {
    return rawExchange(port, "GET " + path + " HTTP/1.0\r\nHost: " + address + "\r\n\r\n");
  }

  TestState state;
  vorn::RequestStatistics requests;
  vorn::MetricsSources sources{state.data, state.table(), requests};
  int port = 0;
  std::string address;
};

TEST_F(ScrapeListenerTest, EachScrapeGathersTheMetricsAfresh) {
  std::string error;
  const std::unique_ptr<vorn::ScrapeListener> listener =
      vorn::startScrapeListener(address, sources, error);
  ASSERT_NE(listener, nullptr) << error;
  EXPECT_EQ(error, "");

  ASSERT_TRUE(grant("A"));
  ASSERT_TRUE(grant("B"));
  ASSERT_FALSE(grant("C"));
  requests.versionRefused();
  std::string reply = scrape();
  EXPECT_EQ(statusOf(reply), "200") << reply;
  EXPECT_NE(reply.find("\r\n\r\n# HELP "), std::string::npos) << reply;
  for (const char* line : {"\nvorn_pool_tokens 2\n", "\nvorn_leases_in_use 2\n",
                           "\nvorn_grants_total 2\n",
                           "\nvorn_grants_refused_total{reason=\"pool_full\"} 1\n",
                           "\nvorn_grants_refused_total{reason=\"app_version\"} 1\n",
                           "\n# TYPE vorn_save_duration_seconds histogram\n",
                           "\nvorn_save_duration_seconds_count 2\n",
                           "\nvorn_save_duration_seconds_bucket{le=\"+Inf\"} 2\n",
                           "\nvorn_saving_failing 0\n"}) {
    EXPECT_NE(reply.find(line), std::string::npos) << line << " in " << reply;
  }

  ASSERT_EQ(state.table().release("A"), 1u);
  reply = scrape();
  EXPECT_NE(reply.find("\nvorn_leases_in_use 1\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\nvorn_leases_ended_total{reason=\"released\"} 1\n"), std::string::npos)
      << reply;

  EXPECT_EQ(statusOf(scrape("/")), "404") << "only /metrics is served";
}

// Anyone who reaches the port may open connections and send their requests a byte at a
// time; each such connection holds one of the listener's threads until its request
// times out. Scrapes must still be answered meanwhile (rawExchange fails the test when
// no answer comes within 5 seconds).
TEST_F(ScrapeListenerTest, ScrapesAreAnsweredWhileClientsTrickleBytes) {
  std::string error;
  const std::unique_ptr<vorn::ScrapeListener> listener =
      vorn::startScrapeListener(address, sources, error);
  ASSERT_NE(listener, nullptr) << error;

  constexpr int tricklingClients = 12;
  std::vector<std::unique_ptr<RawConnection>> trickling;
  for (int i = 0; i < tricklingClients; ++i) {
    trickling.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(trickling.back()->connected() &&
                trickling.back()->send("GET /metrics HTTP/1.0\r\nX-Slow: "))
        << i;
  }
  std::atomic<bool> scraped{false};
  std::thread trickle([&] {
    while (!scraped) {
      for (const auto& connection : trickling) connection->send("s");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int scrapes = 0; scrapes < 3; ++scrapes) {
    EXPECT_EQ(statusOf(scrape()), "200") << "scrape " << scrapes;
  }
  scraped = true;
  trickle.join();
}

TEST_F(ScrapeListenerTest, ListensOnExactlyTheAddressGiven) {
  std::string error;
  const std::unique_ptr<vorn::ScrapeListener> listener =
      vorn::startScrapeListener(address, sources, error);
  ASSERT_NE(listener, nullptr) << error;
  EXPECT_TRUE(platform::isTcpPortAnswering(port, "127.0.0.1"));
  // Another address of the loopback network reaches this computer too, but nothing
  // listens there.
  EXPECT_FALSE(platform::isTcpPortAnswering(port, "127.0.0.2"));
}

TEST_F(ScrapeListenerTest, AnAddressInUseIsRefusedWithItsReason) {
  std::string error;
  const std::unique_ptr<vorn::ScrapeListener> first =
      vorn::startScrapeListener(address, sources, error);
  ASSERT_NE(first, nullptr) << error;

  EXPECT_EQ(vorn::startScrapeListener(address, sources, error), nullptr);
  EXPECT_NE(error.find("Cannot listen for metrics scrapes at " + address + ": "),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  // The first goes on serving.
  EXPECT_EQ(statusOf(scrape()), "200");
}

TEST_F(ScrapeListenerTest, AnythingButOneAddressAndPortIsRefused) {
  for (const std::string& text :
       {std::to_string(port), address + "," + "127.0.0.2:" + std::to_string(port),
        "localhost:" + std::to_string(port)}) {
    std::string error;
    EXPECT_EQ(vorn::startScrapeListener(text, sources, error), nullptr) << text;
    EXPECT_NE(error.find("not an IPv4 address and port"), std::string::npos) << error;
  }
  EXPECT_FALSE(platform::isTcpPortAnswering(port, "127.0.0.1"));
}

}  // namespace
