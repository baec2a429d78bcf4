// Requests with a declared body, through the real web server on 127.0.0.1, from a client
// that keeps its side of the connection open after sending, as HTTP clients do: no
// request of the protocol needs a body, but one that carries a body within the maximum
// is answered as soon as the body is in, whatever its size and however it arrives, and
// one the server does not serve is closed at once. A server that waited for more than
// the declared bytes would answer none of them before the connection's deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "http/response_builder.h"
#include "http/web_server.h"
#include "platform/clock.h"
#include "platform/network.h"
#include "state/profile.h"
#include "tests/support/raw_http.h"
#include "tests/support/test_state.h"
#include "tests/support/test_web_server.h"
#include "tokens/grant_text.h"
#include "tokens/reply_encoding.h"

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t now = 1700000000;
// How long a client waits for its answer: far less than the connection's deadline, so
// that a server still waiting for the body when the client is done is caught.
constexpr int answerWaitMs = 4000;
constexpr unsigned long maxBody = 10485760;

// How the request goes out after its head.
enum class Delivery {
  atOnce,   // head and body in one send
  pieces,   // the body in pieces of separate packets, sent back to back
  slowly,   // the body in five pieces over about a second and a half
};

struct BodyCase {
  const char* name;
  std::string head;  // request line and header lines, without the empty line
  unsigned long bodyLength;
  Delivery delivery;
  const char* expected;  // the body of the answer: "OK", "grant", or "" for none
};

class RequestBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::prepareForServing(1000);
    platform::setTestClock(now);
    state = std::make_unique<TestState>("Request Body Test", "test");
    state->data.tokenCount = 100;
    server = std::make_unique<TestWebServer>(state->data, state->table(), vorn::requestDeadline);
    port = server->startOnLoopback();
    ASSERT_NE(port, 0);
  }

  void TearDown() override {
    server.reset();
    platform::clearTestClock();
  }

  // Sends the request of `c`, leaves the connection open, and returns what the server
  // wrote before it closed; `closed` tells whether it closed within the wait.
  std::string exchange(const BodyCase& c, bool& closed) {
    RawConnection connection(port);
    EXPECT_TRUE(connection.connected()) << c.name;
    // A request the server drops is judged by its head alone. Of its body only the
    // first 64 KiB go out: after the server shuts the connection, the system still
    // hands it whatever the client goes on sending, and dlib's close reads it all, 100
    // bytes at a time, before it lets the connection go.
    const bool dropped = std::string(c.expected).empty();
    const std::string body(dropped ? std::min<unsigned long>(c.bodyLength, 64 * 1024)
                                   : c.bodyLength,
                           'b');
    const std::string head = c.head + "\r\nContent-Length: " + std::to_string(c.bodyLength) +
                             "\r\n\r\n";
    // A server that drops the request may close before the body is all sent: the
    // send then fails, and what the server wrote still counts.
    switch (c.delivery) {
      case Delivery::atOnce:
        connection.send(head + body);
        break;
      case Delivery::pieces:
      case Delivery::slowly: {
        connection.noDelay();
        connection.send(head);
        const std::size_t pieces = 5;
        const std::size_t size = (body.size() + pieces - 1) / pieces;
        for (std::size_t at = 0; at < body.size(); at += size) {
          if (c.delivery == Delivery::slowly) std::this_thread::sleep_for(300ms);
          connection.send(body.substr(at, size));
        }
        break;
      }
    }
    return connection.receiveAll(closed, answerWaitMs);
  }

  // Whether `reply` is a whole "200 OK" reply whose body is `expected` (a grant text
  // when that is "grant").
  static bool answers(const std::string& reply, const std::string& expected) {
    const std::size_t headEnd = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.0 200 OK\r\n", 0) != 0 || headEnd == std::string::npos) return false;
    const std::string body = reply.substr(headEnd + 4);
    if (expected != "grant") return body == expected;
    std::string text;
    return vorn::decodeReply(body, vorn::profile().encodingOffset(),
                             vorn::profile().encodingStep(), text) &&
           text.rfind(vorn::profile().grantTag(), 0) == 0;
  }

  std::unique_ptr<TestState> state;
  std::unique_ptr<TestWebServer> server;
  int port = 0;
};

TEST_F(RequestBodyTest, BodiesWithinTheMaximumAreAnsweredAndOthersClosedAtOnce) {
  const std::string renewal =
      "RENEW /vorn/token?2&" +
      vorn::encodeReply(vorn::renewalText("B1", state->table().serverIdentifier(), now),
                        vorn::profile().encodingOffset(), vorn::profile().encodingStep()) +
      " HTTP/1.0";
  const std::string probe = "GET /vorn/probe HTTP/1.0";
  const auto grant = [](const std::string& tokenId) {
    return "GRANT /vorn/token?2&token=" + tokenId + "&login=ann&computer=PC&version=7.1 HTTP/1.0";
  };
  const std::string form = "POST /vorn/probe HTTP/1.0\r\nContent-Type:";
  const BodyCase cases[] = {
      {"probe, empty body", probe, 0, Delivery::atOnce, "OK"},
      {"probe, 5 bytes", probe, 5, Delivery::atOnce, "OK"},
      {"POST probe of text, 5 bytes", "POST /vorn/probe HTTP/1.0\r\nContent-Type: text/plain", 5,
       Delivery::atOnce, "OK"},
      {"grant, 5 bytes", grant("B5"), 5, Delivery::atOnce, "grant"},
      {"grant, 64 KiB", grant("B64K"), 64 * 1024, Delivery::atOnce, "grant"},
      {"grant, 10 MiB exactly", grant("B10M"), maxBody, Delivery::atOnce, "grant"},
      {"renewal, 5 bytes", renewal, 5, Delivery::atOnce, "OK"},
      {"renewal, 64 KiB", renewal, 64 * 1024, Delivery::atOnce, "OK"},
      {"grant, 64 KiB in separate packets", grant("BPIECES"), 64 * 1024, Delivery::pieces,
       "grant"},
      {"grant, 5 bytes over a second and a half", grant("BSLOW"), 5, Delivery::slowly, "grant"},
      {"probe, 64 KiB over a second and a half", probe, 64 * 1024, Delivery::slowly, "OK"},
      {"grant, 10 MiB and one byte", grant("BOVER"), maxBody + 1, Delivery::atOnce, ""},
      {"form", form + " application/x-www-form-urlencoded", 3, Delivery::atOnce, ""},
      // dlib reads the type from the second byte after the colon, whatever the first.
      {"form typed right after the colon", form + "Xapplication/x-www-form-urlencoded", 3,
       Delivery::atOnce, ""},
      {"form of 10 MiB typed right after the colon",
       form + "Xapplication/x-www-form-urlencoded; charset=utf-8", maxBody, Delivery::atOnce, ""},
  };
  for (const BodyCase& c : cases) {
    bool closed = false;
    const std::string reply = exchange(c, closed);
    EXPECT_TRUE(closed) << c.name << ": not closed within " << answerWaitMs << " ms";
    if (std::string(c.expected).empty()) {
      EXPECT_EQ(reply, "") << c.name;
    } else {
      EXPECT_TRUE(answers(reply, c.expected)) << c.name << ": \"" << reply.substr(0, 200) << '"';
    }
  }
  // Each answered grant made its lease; nothing else did.
  std::set<std::string> granted;
  for (const vorn::TokenLease& lease : state->leases()) granted.insert(lease.tokenId);
  EXPECT_EQ(granted, (std::set<std::string>{"B5", "B64K", "B10M", "BPIECES", "BSLOW"}));
}

}  // namespace
