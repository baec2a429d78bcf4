// Hostile clients against the server program: requests that break the HTTP framing
// (too long, too large, cut off, endless, abandoned) and token requests whose texts
// carry the record's separator, its escape character, zero bytes, markup and ten
// kilobytes. After each the server must still answer a probe and grant a token, its
// record must read strictly with every text as the client sent it (up to its kept
// length), and the status page must show client texts as text, never as markup. A
// thousand clients that each declare a body of the largest allowed size and send it
// slowly must neither make the server hold those bodies nor keep it from granting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/record_store.h"
#include "state/data.h"
#include "tests/reliability/http_client.h"
#include "tests/reliability/server_process.h"
#include "tests/reliability/test_support.h"
#include "tests/support/free_port.h"

namespace {

using namespace std::chrono_literals;

constexpr int poolSize = 1000;
// How much the server may grow over all the framing cases together: none of them may
// make it hold more than the request head's ceiling (96 KiB) at a time; the rest is
// room for the allocator and the threads.
constexpr long growthCeilingKb = 32 * 1024;

// How a hostile client ends its side of the connection after sending.
enum class Ending {
  halfClose,   // shuts its sending side and reads what comes
  abandon,     // closes at once with a reset, reading nothing
};

struct RawResult {
  std::string reply;   // every byte the server wrote
  std::size_t sent = 0;
  bool serverClosed = false;  // the server ended the connection (not our timeout)
};

// Sends `request` (then, when `padding` is given, copies of it until `padTotal` bytes
// or the server stops reading) on a new connection to 127.0.0.1:`port`. Every socket
// call is bounded by `timeout`.
RawResult sendRaw(int port, const std::string& request, Ending ending,
                  const std::string& padding = "", std::size_t padTotal = 0,
                  std::chrono::seconds timeout = 15s) {
  RawResult result;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return result;
  timeval limit{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return result;
  }
  const auto sendAll = [&](const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
      result.sent += static_cast<std::size_t>(n);
    }
    return true;
  };
  bool open = sendAll(request);
  while (open && !padding.empty() && result.sent < padTotal) open = sendAll(padding);
  if (ending == Ending::abandon) {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return result;
  }
  ::shutdown(fd, SHUT_WR);
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      result.reply.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    result.serverClosed = n == 0 || errno == ECONNRESET;
    break;
  }
  ::close(fd);
  return result;
}

std::string recordBytes(const rel::StateDirectory& state) {
  return state.fileBytes(rel::serverRecordName + std::string(".record"));
}

// The server program on a fresh state directory, for one test.
class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freePort();
    ASSERT_GT(port_, 0);
    state_.writeRecord(rel::recordText(poolSize, 0, port_, {}));
    server_.emplace(std::string(VORN_RELIABILITY_OUT) + "/hostile-server-output.txt");
    ASSERT_TRUE(server_->started() && server_->waitUntilServing(port_, 20s))
        << server_->output();
  }

  // A new grant under `tokenId`; nothing when the answer is not a grant for it.
  std::optional<rel::Grant> grant(const std::string& tokenId, const std::string& login,
                                  const std::string& computer, const std::string& version) {
    const std::optional<std::string> body = rel::replyBody(
        rel::exchange(port_, rel::grantRequestV2(tokenId, login, computer, version)).bytes);
    if (!body) return std::nullopt;
    std::optional<rel::Grant> g = rel::parseGrant(*body);
    if (g && g->code != rel::expectedGrantCode(tokenId, 0)) return std::nullopt;
    return g;
  }

  // The server still serves: a probe, a grant, a record that reads strictly, a status
  // page of its documented shape.
  ::testing::AssertionResult stillServes(const std::string& tokenId) {
    const std::optional<std::string> probe =
        rel::replyBody(rel::exchange(port_, rel::probeRequest()).bytes);
    if (!server_->running()) return ::testing::AssertionFailure() << "the server has ended";
    if (!probe || *probe != "OK") return ::testing::AssertionFailure() << "no probe answer";
    if (!grant(tokenId, "normal", "PC", "7.1")) {
      return ::testing::AssertionFailure() << "no grant";
    }
    const rel::StrictRecord record = rel::readRecordStrictly(recordBytes(state_));
    if (!record.valid) return ::testing::AssertionFailure() << "record: " << record.problem;
    const std::optional<std::string> page =
        rel::replyBody(rel::exchange(port_, rel::statusPageRequest()).bytes);
    if (!page || !rel::parseStatusPage(*page)) {
      return ::testing::AssertionFailure() << "no status page";
    }
    return ::testing::AssertionSuccess();
  }

  rel::StateDirectory state_;
  int port_ = 0;
  std::optional<rel::ServerProcess> server_;
};

struct FramingCase {
  const char* name;
  std::string request;
  Ending ending;
  std::string padding;  // sent again and again after the request, up to padTotal bytes
  std::size_t padTotal;
};

std::vector<FramingCase> framingCases() {
  const std::string padLine = "X-Pad: " + std::string(1000, 'p') + "\r\n";
  return {
      {"request target of 65536 bytes",
       "GET /" + std::string(65535, 'a') + " HTTP/1.0\r\n\r\n", Ending::halfClose, "", 0},
      {"header line over 64 KiB",
       "GET / HTTP/1.0\r\nX-Long: " + std::string(65536, 'h') + "\r\n\r\n",
       Ending::halfClose, "", 0},
      {"declared body over the limit",
       "POST / HTTP/1.0\r\nContent-Length: 10485761\r\n\r\n", Ending::halfClose, "", 0},
      {"Content-Length:9000000000 without a blank",
       "GET / HTTP/1.0\r\nContent-Length:9000000000\r\n\r\n", Ending::halfClose, "", 0},
      {"Content-Length:9000000000 on a form post",
       "POST / HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length:9000000000\r\n\r\nx=1",
       Ending::halfClose, "", 0},
      {"Content-Length given twice", "GET / HTTP/1.0\r\nContent-Length: 0\r\n"
                                     "Content-Length: 9000000000\r\n\r\n",
       Ending::halfClose, "", 0},
      {"request line cut off", "GRANT /vorn/token?2&tok", Ending::halfClose, "", 0},
      {"headers cut off mid-line", "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Cut: ab",
       Ending::halfClose, "", 0},
      {"header lines without end (64 MiB)", "GET / HTTP/1.0\r\n", Ending::halfClose, padLine,
       64u << 20},
      {"grant, then gone before the answer",
       rel::grantRequestV2("ABANDON1", "gone", "PC", "7.1"), Ending::abandon, "", 0},
      {"status page, then gone before the answer", rel::statusPageRequest(), Ending::abandon,
       "", 0},
  };
}

// None of these gets an answer: each is dropped without a byte, and the server goes on.
TEST_F(HostileTest, BrokenFramingIsDroppedAndTheServerGoesOn) {
  const long startKb = rel::procStatusValue(server_->pid(), "VmHWM");
  int round = 0;
  for (const FramingCase& c : framingCases()) {
    const RawResult result = sendRaw(port_, c.request, c.ending, c.padding, c.padTotal);
    if (c.ending == Ending::halfClose) {
      EXPECT_TRUE(result.serverClosed) << c.name;
      EXPECT_EQ(result.reply, "") << c.name;
    }
    if (c.padTotal > 0) {
      // What the system took in before the server shut the connection, its buffers
      // included, so this tells little; the server's growth below is what counts.
      rel::figure("\"" + std::string(c.name) + "\": bytes accepted before the server closed",
                  std::to_string(result.sent));
    }
    EXPECT_TRUE(stillServes("AFTER" + std::to_string(round++))) << c.name;
    const long peakKb = rel::procStatusValue(server_->pid(), "VmHWM");
    rel::figure("\"" + std::string(c.name) + "\": server peak resident (MiB)",
                rel::fixed(static_cast<double>(peakKb) / 1024, 1));
  }
  const long endKb = rel::procStatusValue(server_->pid(), "VmHWM");
  rel::figure("framing cases", std::to_string(framingCases().size()));
  rel::figure("server peak resident growth over all cases (MiB)",
              rel::fixed(static_cast<double>(endKb - startKb) / 1024, 1));
  EXPECT_LT(endKb - startKb, growthCeilingKb);
}

// Connections that each send a request head declaring a body, then the body a piece at
// a time, as a client on a slow line or an attacker would. Non-blocking: a round of
// pieces never waits for the server. Use an object from one thread.
class SlowBodies {
 public:
  SlowBodies() = default;
  ~SlowBodies() {
    for (const int fd : sockets_) {
      if (fd >= 0) ::close(fd);
    }
  }
  SlowBodies(const SlowBodies&) = delete;
  SlowBodies& operator=(const SlowBodies&) = delete;

  // Opens `count` more connections to 127.0.0.1:`port`, each given 10 seconds for its
  // handshake, and sends `head` on each. Returns how many are open and have sent it.
  int open(int port, int count, const std::string& head) {
    std::vector<int> pending;
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
          errno != EINPROGRESS) {
        ::close(fd);
        continue;
      }
      pending.push_back(fd);
    }
    int opened = 0;
    for (const int fd : pending) {
      pollfd connected{fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      if (::poll(&connected, 1, 10000) == 1 &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 &&
          ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
        sockets_.push_back(fd);
        ++opened;
      } else {
        ::close(fd);
      }
    }
    return opened;
  }

  // Sends `piece` on every connection the server has not closed, as far as it goes
  // without waiting. Returns how many connections are still open.
  int sendRound(const std::string& piece) {
    int open = 0;
    for (int& fd : sockets_) {
      if (fd < 0) continue;
      const ssize_t sent = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ::close(fd);
        fd = -1;
        continue;
      }
      ++open;
    }
    return open;
  }

  int total() const { return static_cast<int>(sockets_.size()); }

 private:
  std::vector<int> sockets_;  // -1 once closed
};

// dlib's body reader makes room for a declared body at once, and the server reads no
// request of the protocol that has one: it reads and drops a declared body in small
// pieces, so that clients declaring 10 MiB each cannot make it hold 10 MiB each.
TEST_F(HostileTest, AThousandSlowBodiesOfTenMiBNeitherGrowTheServerNorStopItGranting) {
  constexpr int connections = 1000;
  constexpr int batch = 50;
  // Far below the 10 GB that the bodies would take if held, and room enough for the
  // thread and the buffers of each connection.
  constexpr long peakCeilingKb = 100 * 1024;
  ASSERT_GE(rel::raiseOwnFileLimit(4096), connections + 100);
  const std::string head = "GRANT /vorn/token?2&token=SLOW&login=slow&computer=PC&version=7.1 "
                           "HTTP/1.0\r\nContent-Length: 10485760\r\n\r\n";
  const std::string piece(1024, 'b');
  const long startKb = rel::procStatusValue(server_->pid(), "VmHWM");
  ASSERT_GT(startKb, 0);
  long peakKb = startKb;
  const auto stillSmall = [&] {
    peakKb = rel::procStatusValue(server_->pid(), "VmHWM");
    return peakKb < peakCeilingKb;
  };

  // In batches, each taken in by the server before the next, so that a server that
  // does hold the bodies is caught before it has taken gigabytes from the machine.
  // The server side of the probe that found it serving may still be open for a moment:
  // the baseline is the lowest count of descriptors seen over half a second.
  long baseline = rel::openDescriptors(server_->pid());
  for (const auto settled = std::chrono::steady_clock::now() + 500ms;
       std::chrono::steady_clock::now() < settled;) {
    std::this_thread::sleep_for(20ms);
    baseline = std::min(baseline, rel::openDescriptors(server_->pid()));
  }
  const auto takenIn = [&](long count) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (rel::openDescriptors(server_->pid()) >= baseline + count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  SlowBodies slow;
  while (slow.total() < connections && stillSmall()) {
    ASSERT_EQ(slow.open(port_, batch, head), batch);
    slow.sendRound(piece);
    // The last connection takes the place of the one that has waited longest.
    ASSERT_TRUE(takenIn(std::min(slow.total(), connections - 1)))
        << "the server did not take in " << slow.total() << " connections";
  }
  // A piece on each every quarter of a second, with a grant asked for in between: the
  // connection that has waited longest makes room for it.
  std::optional<rel::Grant> during;
  int stillOpen = 0;
  for (int round = 0; round < 8 && stillSmall(); ++round) {
    std::this_thread::sleep_for(250ms);
    stillOpen = slow.sendRound(piece);
    if (round == 3) during = grant("SLOWGRNT", "normal", "PC", "7.1");
  }
  EXPECT_LT(peakKb, peakCeilingKb) << "the server held the declared bodies";
  EXPECT_EQ(slow.total(), connections);
  EXPECT_TRUE(during) << "no grant while the slow bodies were being sent";
  EXPECT_TRUE(stillServes("AFTERSLOW"));

  rel::figure("connections sending a declared body of 10 MiB slowly", std::to_string(slow.total()));
  rel::figure("of them still open after the rounds", std::to_string(stillOpen));
  rel::figure("server peak resident before / with them (MiB)",
              rel::fixed(static_cast<double>(startKb) / 1024, 1) + " / " +
                  rel::fixed(static_cast<double>(peakKb) / 1024, 1));
}

struct TextCase {
  const char* name;
  std::string text;
};

std::string tenKilobytes() {
  // Letters with every awkward byte among them, so that the request stays well inside
  // the 64 KiB request target with the text in three fields.
  const std::string chunk = std::string("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") +
                            "<|%>&\"'" + std::string(1, '\0') + "-=+ 12";
  std::string text;
  while (text.size() < 10240) text += chunk;
  text.resize(10240);
  return text;
}

const std::vector<TextCase>& textCases() {
  static const std::vector<TextCase> cases = {
      {"separator", "a|b||c|"},
      {"zero byte", std::string("nul\0inside", 10)},
      {"percent", "100%"},
      {"the record's own escapes", "%7C%25%00%"},
      {"script", "<script>alert(1)</script>"},
      {"attribute break", "\"><img src=x onerror=alert(1)>"},
      {"entities", "&amp; &lt;b&gt; &#39;"},
      {"ten kilobytes", tenKilobytes()},
  };
  return cases;
}

std::string tokenIdOf(std::size_t i) { return "HOST|%" + std::to_string(i); }

// Each text goes in as login, computer and application version at once, under a token
// identifier that holds "|" and "%" too.
TEST_F(HostileTest, HostileTextsAreStoredExactlyAndShownAsText) {
  const std::vector<TextCase>& cases = textCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TextCase& c = cases[i];
    EXPECT_TRUE(grant(tokenIdOf(i), c.text, c.text, c.text)) << c.name;
    EXPECT_TRUE(stillServes("NORMAL" + std::to_string(i))) << c.name;
  }

  // Read back three ways: the server's own loader (the record and the journal of
  // changes after it), the status page after a kill and a restart on them, and the
  // documented record format, which a clean stop writes whole.
  server_->killHard();
  const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  Data reloaded("VORN Token Server", "", *store);
  const std::vector<vorn::TokenLease> reloadedLeases = reloaded.takeLoadedLeases().toVector();
  server_.emplace(std::string(VORN_RELIABILITY_OUT) + "/hostile-server-output.txt");
  ASSERT_TRUE(server_->started() && server_->waitUntilServing(port_, 20s));
  const std::optional<std::string> page =
      rel::replyBody(rel::exchange(port_, rel::statusPageRequest()).bytes);
  ASSERT_TRUE(page);
  const std::optional<rel::StatusPage> parsed = rel::parseStatusPage(*page);
  ASSERT_TRUE(parsed);
  server_->stop();
  const rel::StrictRecord record = rel::readRecordStrictly(recordBytes(state_));
  ASSERT_TRUE(record.valid) << record.problem;

  const auto find = [](const auto& list, const std::string& id, auto idOf) {
    for (const auto& item : list) {
      if (idOf(item) == id) return &item;
    }
    return static_cast<decltype(&list.front())>(nullptr);
  };
  const auto leaseId = [](const vorn::TokenLease& l) { return l.tokenId; };
  const auto rowId = [](const rel::StatusRow& r) { return r.token; };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TextCase& c = cases[i];
    const std::string id = tokenIdOf(i).substr(0, 8);
    const vorn::TokenLease* stored = find(record.leases, id, leaseId);
    const vorn::TokenLease* loaded = find(reloadedLeases, id, leaseId);
    const rel::StatusRow* shown = find(parsed->rows, id, rowId);
    ASSERT_TRUE(stored && loaded && shown) << c.name;
    // Kept as sent, up to each text's documented length.
    const std::string login = vorn::cutText(c.text, vorn::maxLoginLength);
    const std::string computer = vorn::cutText(c.text, vorn::maxComputerLength);
    const std::string version = vorn::cutText(c.text, vorn::maxAppVersionLength);
    EXPECT_TRUE(stored->login == login && stored->computer == computer &&
                stored->appVersion == version)
        << c.name << ": the record's texts differ from what was sent";
    EXPECT_TRUE(loaded->login == login && loaded->computer == computer &&
                loaded->appVersion == version)
        << c.name << ": the loaded texts differ from what was sent";
    EXPECT_TRUE(shown->login == login && shown->computer == computer && shown->version == version)
        << c.name << ": the page shows other texts";
    EXPECT_NE(page->find(rel::htmlEscape(login)), std::string::npos) << c.name;
  }
  // Client markup never reaches the page as markup.
  for (const char* markup : {"<script", "<img", "onerror=alert(1)>", "&amp; &lt;b"}) {
    EXPECT_EQ(page->find(markup), std::string::npos) << markup;
  }
  // The record holds no separator or zero byte inside a text: it reads strictly above,
  // and its lease count is what was granted.
  EXPECT_EQ(record.leases.size(), 2 * cases.size());
  rel::figure("hostile texts (each as login, computer and version)",
              std::to_string(cases.size()));
  rel::figure("record size with them (bytes)", std::to_string(recordBytes(state_).size()));
  rel::figure("status page size with them (bytes)", std::to_string(page->size()));
}

}  // namespace
