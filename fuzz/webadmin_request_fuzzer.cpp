// Fuzzes the web administration's reading of what a browser sends: the Host and Origin
// headers, the Cookie header and a form body. Each must not crash, and must keep the
// promise of webadmin/request_checks.h, checked here against a reading of its own:
//   - a Host names the listener exactly when, ASCII case aside, it is one of the
//     listener's names, or a name of port 443 without its port;
//   - an Origin is accepted exactly when it is "https://" and such a name;
//   - a cookie's value is a blank-trimmed part of the header without ';', and a cookie
//     sent first is the one read, whatever follows it;
//   - a form body is read exactly when every '%' in it starts an escape of two hex
//     digits; what is read, written again with every byte escaped, reads the same.
//
// Input: the bytes, whole, as each of the four: Host, Origin, Cookie header and body.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "webadmin/request_checks.h"

namespace {

using vorn::webadmin::ListenerNames;
using Fields = std::vector<std::pair<std::string, std::string>>;

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string quoted(const std::string& text) { return '"' + text + '"'; }

void checkHost(const std::string& input) {
  const ListenerNames names{{"127.0.0.1:8443", "LocalHost:8443", "[::1]:8443",
                             "admin.example.com:443"}};
  static const std::set<std::string> accepted = {"127.0.0.1:8443", "localhost:8443",
                                                 "[::1]:8443", "admin.example.com:443",
                                                 "admin.example.com"};
  if (vorn::webadmin::hostNamesListener(input, names) != (accepted.count(lowered(input)) > 0)) {
    fuzzing::fail("Host taken or refused against its names", quoted(input));
  }
}

void checkOrigin(const std::string& input) {
  const std::pair<const char*, std::set<std::string>> hosts[] = {
      {"localhost:8443", {"https://localhost:8443"}},
      {"[::1]:8443", {"https://[::1]:8443"}},
      {"Admin.Example.com", {"https://admin.example.com", "https://admin.example.com:443"}},
  };
  for (const auto& [host, origins] : hosts) {
    if (vorn::webadmin::originIsListener(input, host) != (origins.count(lowered(input)) > 0)) {
      fuzzing::fail("Origin taken or refused against its host",
                    "origin " + quoted(input) + " host " + quoted(host));
    }
  }
}

void checkCookie(const std::string& input) {
  const std::string name = vorn::webadmin::sessionCookieName;
  const std::string value = vorn::webadmin::cookieValue(input, name);
  const bool blankAtAnEnd =
      !value.empty() && (value.front() == ' ' || value.front() == '\t' ||
                         value.back() == ' ' || value.back() == '\t');
  if (value.find(';') != std::string::npos || blankAtAnEnd ||
      input.find(value) == std::string::npos) {
    fuzzing::fail("cookie value is not a trimmed part of the header",
                  "header " + quoted(input) + " value " + quoted(value));
  }
  const std::string first = name + "=first; " + input;
  if (vorn::webadmin::cookieValue(first, name) != "first") {
    fuzzing::fail("a later cookie of the name was read", quoted(first));
  }
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every '%' followed by two hex digits: a hex digit is never '%', so each '%' can be
// looked at alone.
bool escapesAreWellFormed(const std::string& body) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '%' &&
        (i + 2 >= body.size() || !isHexDigit(body[i + 1]) || !isHexDigit(body[i + 2]))) {
      return false;
    }
  }
  return true;
}

std::string escapedEveryByte(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string escaped;
  for (unsigned char c : text) {
    escaped += '%';
    escaped += digits[c >> 4];
    escaped += digits[c & 15];
  }
  return escaped;
}

void checkFormBody(const std::string& input) {
  Fields fields = {{"left", "over"}};
  const bool read = vorn::webadmin::parseFormBody(input, fields);
  if (read != escapesAreWellFormed(input)) {
    fuzzing::fail(read ? "a malformed escape was read" : "a well-formed body was refused",
                  quoted(input));
  }
  if (!read) {
    if (!fields.empty()) fuzzing::fail("a refused body left fields", quoted(input));
    return;
  }
  std::string written;
  std::size_t decodedSize = 0;
  for (const auto& [name, value] : fields) {
    if (!written.empty()) written += '&';
    written += escapedEveryByte(name) + '=' + escapedEveryByte(value);
    decodedSize += name.size() + value.size();
  }
  if (decodedSize > input.size()) fuzzing::fail("fields larger than their body", quoted(input));
  Fields again;
  if (!vorn::webadmin::parseFormBody(written, again) || again != fields) {
    fuzzing::fail("fields written again read otherwise", quoted(input) + " -> " + quoted(written));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  fuzzing::prepareProcess();
  const std::string input(reinterpret_cast<const char*>(bytes), size);
  checkHost(input);
  checkOrigin(input);
  checkCookie(input);
  checkFormBody(input);
  return 0;
}
