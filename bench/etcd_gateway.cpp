/*
 * Talks to an etcd member's v3 JSON gateway over plain loopback sockets. Each public call builds a
 * JSON body with keys and values base64-encoded and hands it to exchange, which makes one HTTP/1.0
 * request on a fresh connection; the caller then parses the reply body with nlohmann::json.
 * exchange reads until the peer closes, so the answer is complete without parsing Content-Length,
 * and it throws on anything but a 200 status. revision doubles as the liveness probe that
 * waitUntilAnswering retries, and scrapedValue uses the same exchange for GET /metrics.
 */
#include "bench/etcd_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "cluster/base64.h"

namespace bench {
namespace {

using nlohmann::json;
using vorn::cluster::base64Decode;
using vorn::cluster::base64Encode;

// The first key after every key that begins with `prefix`.
std::string prefixEnd(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
  // Trailing 0xff bytes cannot be raised, so they are dropped before the last remaining byte goes
  // up by one: "/pool/" becomes "/pool0" ('/' + 1 is '0'), and "a\xff" becomes "b". A prefix made
  // only of 0xff bytes, or an empty one, comes back empty.
  if (!prefix.empty()) prefix.back() = static_cast<char>(prefix.back() + 1);
  return prefix;
}


// One HTTP/1.0 exchange with 127.0.0.1:port; the body of a 200 answer.
std::string exchange(int port, const std::string& method, const std::string& path,
                     const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connect blocks; a refused connection is what waitUntilAnswering sees while the member is
  // still starting.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("nothing answers at port " + std::to_string(port));
  }
  // Under HTTP/1.0 without keep-alive the server closes after its answer, and that close is what
  // ends the receive loop below.
  const std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // send may take only part of the request, so the loop resends the rest; MSG_NOSIGNAL turns a
  // closed peer into an error return instead of SIGPIPE.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("port " + std::to_string(port) + " closed while " + path + " was sent");
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[65536];
  // Reads until the server closes (recv returns 0) or fails (negative); either way the reply is
  // whatever arrived by then.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
  ::close(fd);
  const std::size_t end = reply.find("\r\n\r\n");
  // Only the status line is checked, for either HTTP version; the first 300 bytes of any other
  // answer go into the exception.
  if (reply.compare(0, 12, "HTTP/1.1 200") != 0 && reply.compare(0, 12, "HTTP/1.0 200") != 0) {
    throw std::runtime_error("port " + std::to_string(port) + " refused " + path + ": " + reply.substr(0, 300));
  }
  // A 200 answer with no blank line after its headers yields an empty body.
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

}  // namespace

std::string EtcdGateway::post(const std::string& path, const std::string& body) const {
  return exchange(port_, "POST", path, body);
}

bool EtcdGateway::waitUntilAnswering(double seconds) const {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < giveUp) {
    try {
      // Any exception, from a refused connection to an unparsable reply, counts as not yet
      // answering, and the probe is retried every 100 ms until the deadline.
      revision();
      return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return false;
}

std::int64_t EtcdGateway::revision() const {
  // A range read of the single key "/" is enough, since the answer's header carries the store's
  // revision; the code reads that field as a JSON string and converts it with stoll.
  const json reply = json::parse(post("/v3/kv/range", json{{"key", base64Encode("/")}}.dump()));
  return std::stoll(reply.at("header").at("revision").get<std::string>());
}

std::optional<std::string> EtcdGateway::value(const std::string& key) const {
  const json reply = json::parse(post("/v3/kv/range", json{{"key", base64Encode(key)}}.dump()));
  // A missing key gives a reply without "kvs" or with an empty one; a present key whose "value"
  // field is missing comes back as the empty string.
  if (!reply.contains("kvs") || reply["kvs"].empty()) return std::nullopt;
  return base64Decode(reply["kvs"][0].value("value", std::string()));
}

void EtcdGateway::readPrefix(const std::string& prefix) const {
  // The answer is read in full by exchange and then discarded.
  post("/v3/kv/range",
       json{{"key", base64Encode(prefix)}, {"range_end", base64Encode(prefixEnd(prefix))}}.dump());
}

void EtcdGateway::putAll(const std::vector<std::pair<std::string, std::string>>& pairs,
                         std::size_t perTransaction) const {
  // For example, 250 pairs with perTransaction 100 become transactions of 100, 100 and 50 puts, in
  // order. Each has only a success branch and no compare. A throw from a later transaction leaves
  // the earlier ones written.
  for (std::size_t first = 0; first < pairs.size(); first += perTransaction) {
    json puts = json::array();
    for (std::size_t i = first; i < pairs.size() && i < first + perTransaction; ++i) {
      puts.push_back({{"request_put",
                       {{"key", base64Encode(pairs[i].first)}, {"value", base64Encode(pairs[i].second)}}}});
    }
    post("/v3/kv/txn", json{{"success", puts}}.dump());
  }
}

double scrapedValue(int port, const std::string& name) {
  std::istringstream lines(exchange(port, "GET", "/metrics", ""));
  for (std::string line; std::getline(lines, line);) {
    // A match needs the exact name followed by a space, so a longer name with the same start, or a
    // labelled line "NAME{...} VALUE", is skipped; the first match wins.
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ' ') {
      return std::stod(line.substr(name.size() + 1));
    }
  }
  return -1;
}

}  // namespace bench
