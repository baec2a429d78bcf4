#include "webadmin/request_checks.h"

#include <sodium.h>

#include "webadmin/sodium_ready.h"

namespace vorn::webadmin {
namespace {

// The port a name without one stands for: every page is served over HTTPS.
const char httpsPort[] = "443";

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

bool startsWithIgnoringAsciiCase(const std::string& text, const std::string& head) {
  return text.size() >= head.size() && equalIgnoringAsciiCase(text.substr(0, head.size()), head);
}

bool isDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A host and port as a Host header or an origin names them: "name", "name:port",
// "[v6]" or "[v6]:port"; a missing port is httpsPort. False for anything else, an
// unbracketed IPv6 address included.
bool splitHostAndPort(const std::string& text, std::string& host, std::string& port) {
  std::size_t hostEnd;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close == 1) return false;
    hostEnd = close + 1;
  } else {
    hostEnd = text.find(':');
    if (hostEnd == std::string::npos) hostEnd = text.size();
    if (hostEnd == 0) return false;
  }
  host = text.substr(0, hostEnd);
  if (hostEnd == text.size()) {
    port = httpsPort;
    return true;
  }
  if (text[hostEnd] != ':') return false;
  port = text.substr(hostEnd + 1);
  return isDigits(port);
}

// Whether two "host[:port]" texts name one host and port: the host without regard to
// ASCII case, the port exactly as written.
bool sameHostAndPort(const std::string& a, const std::string& b) {
  std::string hostA, portA, hostB, portB;
  return splitHostAndPort(a, hostA, portA) && splitHostAndPort(b, hostB, portB) &&
         equalIgnoringAsciiCase(hostA, hostB) && portA == portB;
}

std::string trimBlanks(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `encoded` from a form body with '+' and %XX undone; false for a '%' not followed by
// two hex digits.
bool formDecode(const std::string& encoded, std::string& decoded) {
  decoded.clear();
  decoded.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '+') {
      decoded += ' ';
    } else if (c != '%') {
      decoded += c;
    } else {
      if (encoded.size() - i < 3) return false;
      const int high = hexValue(encoded[i + 1]);
      const int low = hexValue(encoded[i + 2]);
      if (high < 0 || low < 0) return false;
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return true;
}

}  // namespace

bool hostNamesListener(const std::string& host, const ListenerNames& names) {
  for (const std::string& name : names.hostsWithPort) {
    if (sameHostAndPort(host, name)) return true;
  }
  return false;
}

bool originIsListener(const std::string& origin, const std::string& host) {
  const std::string scheme = "https://";
  if (!startsWithIgnoringAsciiCase(origin, scheme)) return false;
  // Whatever follows the scheme must be the host and port alone: an origin has no
  // user, path or query.
  return sameHostAndPort(origin.substr(scheme.size()), host);
}

bool tokensMatch(const std::string& sent, const std::string& expected) {
  prepareSodium();
  return !expected.empty() && sent.size() == expected.size() &&
         sodium_memcmp(sent.data(), expected.data(), sent.size()) == 0;
}

std::string cookieValue(const std::string& cookieHeader, const std::string& name) {
  std::size_t start = 0;
  while (start <= cookieHeader.size()) {
    std::size_t end = cookieHeader.find(';', start);
    if (end == std::string::npos) end = cookieHeader.size();
    const std::string pair = cookieHeader.substr(start, end - start);
    const std::size_t equals = pair.find('=');
    // The first cookie of the name wins: browsers send the most specific first.
    if (equals != std::string::npos && trimBlanks(pair.substr(0, equals)) == name) {
      return trimBlanks(pair.substr(equals + 1));
    }
    start = end + 1;
  }
  return std::string();
}

std::string setCookieValue(const std::string& name, const std::string& value,
                           long maxAgeSeconds) {
  std::string cookie = name + '=' + value + "; Path=/; Secure; HttpOnly; SameSite=Strict";
  if (maxAgeSeconds > 0) {
    cookie += "; Max-Age=" + std::to_string(maxAgeSeconds);
  } else if (maxAgeSeconds < 0) {
    cookie += "; Max-Age=0";
  }
  return cookie;
}

std::vector<std::pair<std::string, std::string>> securityHeaders() {
  return {
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
       "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
      {"Cache-Control", "no-store"},
      {"Strict-Transport-Security", "max-age=31536000"},
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "same-origin"},
  };
}

bool parseFormBody(const std::string& body,
                   std::vector<std::pair<std::string, std::string>>& fields) {
  fields.clear();
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string field = body.substr(start, end - start);
    start = end + 1;
    if (field.empty()) continue;  // "a=1&&b=2", or a body that ends in '&'
    const std::size_t equals = field.find('=');
    std::string name, value;
    if (!formDecode(field.substr(0, equals), name) ||
        (equals != std::string::npos && !formDecode(field.substr(equals + 1), value))) {
      fields.clear();
      return false;
    }
    fields.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

}  // namespace vorn::webadmin
