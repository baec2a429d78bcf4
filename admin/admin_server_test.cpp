// The administrator's channel over a real local socket in a temporary state directory,
// served in the process: requests in turn on one connection, and clients that try to
// hold the server up (a line without end, an endless line, bytes that are not JSON,
// more clients than it serves) while grants go on.
#include "admin/admin_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/admin_channel.h"
#include "platform/clock.h"
#include "state/data.h"
#include "tests/support/temp_state.h"
#include "tests/support/test_state.h"
#include "tokens/token_table.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Generous: a loaded machine may be slow, and a passing test never waits for it.
constexpr auto patience = 30s;
// Short, so that the tests of silent clients do not wait long.
constexpr auto idleLimit = 1s;

class AdminChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    state.data.tokenCount = 1000;
    std::string error;
    server = vorn::AdminServer::start(
        vorn::AdminContext{state.data, state.table(), [] { return std::string(); }, 8080, "any"},
        error, idleLimit);
    ASSERT_NE(server, nullptr) << error;
  }

  static std::unique_ptr<platform::AdminConnection> connect() {
    bool refused = false;
    std::string error;
    auto connection =
        platform::connectToAdmin("VORN", Data::storeNameFor("VORN Token Server"), refused, error);
    EXPECT_NE(connection, nullptr) << error;
    return connection;
  }

  // Reads up to the end of the first line, or until the server closes the connection.
  static std::string readLine(platform::AdminConnection& connection) {
    std::string text;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      const long got = connection.read(buffer, sizeof buffer, 1s);
      if (got == 0) break;
      if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

  // Whether the server closes the connection (reads find its end) within `patience`.
  static bool closedByServer(platform::AdminConnection& connection) {
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (connection.read(buffer, sizeof buffer, 1s) == 0) return true;
    }
    return false;
  }

  bool grant(const std::string& tokenId) {
    const std::int64_t now = platform::currentTime();
    std::string grantText;
    return state.table().acquireToken(
        vorn::TokenLease(4, 2, 0, tokenId, "", "", now, now + 7200, "", ""), grantText);
  }

  TempStateDirectory directory;
  TestState state;
  std::unique_ptr<vorn::AdminServer> server;
};

TEST_F(AdminChannel, AnswersEachRequestOfAClientInTurn) {
  EXPECT_EQ(server->location(), directory.path() + "/vorn_token_server.admin");
  auto client = connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->write("{\"command\":\"status\"}\r\n{\"command\":\"show\"}\n", patience));
  const std::string first = readLine(*client);
  EXPECT_EQ(json::parse(first.substr(0, first.find('\n')))["pool"], 1000) << first;
  // The second answer may have come with the first.
  std::string second = first.substr(first.find('\n') + 1);
  if (second.find('\n') == std::string::npos) second += readLine(*client);
  EXPECT_TRUE(json::parse(second)["state"].is_object()) << second;
}

TEST_F(AdminChannel, HostileClientsAreDroppedWhileGrantsGoOn) {
  struct Case {
    const char* name;
    std::string sent;
    const char* answerHolds;  // nothing: dropped without an answer
  } cases[] = {
      {"a line longer than the limit", std::string(10 * 1024 * 1024, 'x'), "longer than"},
      {"binary bytes", std::string("\x00\x01\xff\x1b]0;owned\x07\n", 14), "not JSON"},
      {"a request without its line end, then silence", "{\"command\":\"status\"}", nullptr},
  };
  int granted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hostile = connect();
    ASSERT_NE(hostile, nullptr);
    hostile->write(c.sent, 5s);  // may stop early: the server stops reading
    // The table is not held by the hostile client.
    EXPECT_TRUE(grant("G" + std::to_string(granted++)));
    auto other = connect();
    ASSERT_TRUE(other->write("{\"command\":\"status\"}\n", patience));
    EXPECT_NE(readLine(*other).find("\"ok\":true"), std::string::npos);
    if (c.answerHolds != nullptr) {
      EXPECT_NE(readLine(*hostile).find(c.answerHolds), std::string::npos);
    }
    EXPECT_TRUE(closedByServer(*hostile));
  }
  EXPECT_EQ(state.leases().size(), 3u);
}

TEST_F(AdminChannel, ManyClientsAtOnceAreServedOrToldTheChannelIsBusy) {
  std::vector<std::unique_ptr<platform::AdminConnection>> crowd;
  for (int i = 0; i < 200; ++i) {
    crowd.push_back(connect());
    ASSERT_NE(crowd.back(), nullptr) << i;
  }
  EXPECT_TRUE(grant("G1"));
  // Those beyond the limit are told so and dropped; those served wait for a request.
  std::size_t busy = 0;
  for (auto& client : crowd) {
    char buffer[512];
    const long got = client->read(buffer, sizeof buffer, 0ms);
    if (got > 0 && std::string(buffer, static_cast<std::size_t>(got)).find("busy") != std::string::npos) {
      ++busy;
    }
  }
  EXPECT_LE(busy, 200 - vorn::maxAdminClients);
  crowd.clear();
  // Once they are gone, the next client is served.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::string answer;
  while (answer.find("\"ok\":true") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    auto client = connect();
    ASSERT_NE(client, nullptr);
    client->write("{\"command\":\"status\"}\n", patience);
    answer = readLine(*client);
  }
  EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
}

TEST_F(AdminChannel, StoppingEndsClientsThatAreStillConnected) {
  auto silent = connect();
  ASSERT_NE(silent, nullptr);
  server.reset();
  EXPECT_TRUE(closedByServer(*silent));
  // The socket goes with the server.
  bool refused = false;
  std::string error;
  EXPECT_EQ(platform::connectToAdmin("VORN", "vorn_token_server", refused, error), nullptr);
  EXPECT_FALSE(refused);
}

TEST(AdminChannelStart, ReplacesAnEarlierSocketButNothingElse) {
  TempStateDirectory directory;
  TestState state;
  state.data.tokenCount = 7;
  const vorn::AdminContext context{state.data, state.table(), [] { return std::string(); }, 1, ""};
  std::string error;
  // The socket of a server that crashed stays behind; a new server takes its place,
  // and the old one, should it still go away, leaves the new socket alone.
  std::unique_ptr<platform::AdminListener> earlier =
      platform::listenForAdmin("VORN", "vorn_token_server", error);
  ASSERT_NE(earlier, nullptr) << error;
  auto current = vorn::AdminServer::start(context, error);
  ASSERT_NE(current, nullptr) << error;
  earlier.reset();
  bool refused = false;
  auto client = platform::connectToAdmin("VORN", "vorn_token_server", refused, error);
  ASSERT_NE(client, nullptr) << error;
  ASSERT_TRUE(client->write("{\"command\":\"status\"}\n", patience));
  char buffer[4096];
  const long got = client->read(buffer, sizeof buffer, patience);
  ASSERT_GT(got, 0);
  EXPECT_NE(std::string(buffer, static_cast<std::size_t>(got)).find("\"pool\":7"), std::string::npos);
  current.reset();

  // Anything else in the socket's place was put there by somebody else.
  const std::string path = directory.path() + "/vorn_token_server.admin";
  ASSERT_EQ(::symlink("/tmp", path.c_str()), 0);
  EXPECT_EQ(vorn::AdminServer::start(context, error), nullptr);
  EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
}

}  // namespace
