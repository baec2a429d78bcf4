// Reads of etcd through its JSON gateway.
#include "tests/reliability/etcd_http.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "tests/reliability/http_client.h"

namespace rel::history {
namespace {

// The standard base64 alphabet, used both to encode keys and to decode the keys and values etcd's
// gateway returns.
constexpr char base64Digits[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Turns each three bytes into four digits and pads a tail of one or two bytes with "==" or "=".
// For "ab", v is 0x616200, giving digits 24, 22 and 8, so the result is "YWI=".
std::string base64(const std::string& bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += base64Digits[(v >> shift) & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += base64Digits[(v >> 18) & 63];
    out += base64Digits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8;
    for (int shift : {18, 12, 6}) out += base64Digits[(v >> shift) & 63];
    out += '=';
  }
  return out;
}

// Takes six bits per digit and emits a byte whenever eight bits have gathered, stopping at the
// first '='. Leftover bits under eight are dropped, and any character outside the alphabet gives
// nothing.
std::optional<std::string> unbase64(const std::string& text) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const char* at = std::char_traits<char>::find(base64Digits, 64, c);
    if (at == nullptr) return std::nullopt;
    v = v << 6 | static_cast<unsigned>(at - base64Digits);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 255);
    }
  }
  return out;
}

// The JSON body of a "200 OK" reply to `path` with `body`; nothing otherwise.
std::optional<nlohmann::json> post(int port, const std::string& path, const std::string& body,
                                   int timeoutMs) {
  // The request uses HTTP/1.0, so the server closes the connection after replying; that close
  // marks the end of the body.
  const Exchange reply =
      exchange(port,
               "POST " + path + " HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body,
               timeoutMs);
  const std::size_t bodyStart = reply.bytes.find("\r\n\r\n");
  const bool answered = reply.bytes.compare(0, 12, "HTTP/1.0 200") == 0 ||
                        reply.bytes.compare(0, 12, "HTTP/1.1 200") == 0;
  // A reply with no closed connection, no header end, or a status other than 200 gives nothing.
  if (!reply.closed || bodyStart == std::string::npos || !answered) return std::nullopt;
  // Parsing with exceptions off yields a discarded value for malformed JSON instead of throwing.
  nlohmann::json json = nlohmann::json::parse(reply.bytes.substr(bodyStart + 4), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

}  // namespace

int portOfEndpoint(const std::string& endpoint) {
  return std::atoi(endpoint.substr(endpoint.rfind(':') + 1).c_str());
}

std::optional<std::vector<std::pair<std::string, std::string>>> readKeys(
    int port, const std::string& prefix, int timeoutMs) {
  // The end of the range: the prefix with its last byte one higher.
  std::string end = prefix;
  // range_end is exclusive: prefix "jobs/" gives end "jobs0", so every key starting with "jobs/"
  // falls in [prefix, end).
  end.back() = static_cast<char>(end.back() + 1);
  const nlohmann::json request = {{"key", base64(prefix)}, {"range_end", base64(end)}};
  const std::optional<nlohmann::json> reply = post(port, "/v3/kv/range", request.dump(), timeoutMs);
  // An answer without "header" is not taken as a range result.
  if (!reply || !reply->contains("header")) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> keys;
  // etcd omits kvs when no key matches; the default empty array then yields an empty list rather
  // than nothing.
  const nlohmann::json kvs = reply->value("kvs", nlohmann::json::array());
  if (!kvs.is_array()) return std::nullopt;
  for (const nlohmann::json& kv : kvs) {
    if (!kv.is_object()) return std::nullopt;
    const std::optional<std::string> key = unbase64(kv.value("key", ""));
    // etcd leaves out an empty value.
    const std::optional<std::string> value = unbase64(kv.value("value", ""));
    if (!key || !value) return std::nullopt;
    keys.emplace_back(*key, *value);
  }
  return keys;
}

int leadingMember(const std::vector<int>& ports) {
  for (std::size_t m = 0; m < ports.size(); ++m) {
    const std::optional<nlohmann::json> status =
        post(ports[m], "/v3/maintenance/status", "{}", 3000);
    // A member that gives no usable answer within 3 s is skipped. The first member whose own
    // member_id equals the leader it reports is taken.
    if (!status || !status->contains("header") || !(*status)["header"].is_object()) continue;
    const std::string self = (*status)["header"].value("member_id", "");
    if (!self.empty() && self == status->value("leader", "")) return static_cast<int>(m);
  }
  return -1;
}

}  // namespace rel::history
