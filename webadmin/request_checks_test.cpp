/*
 * Table-driven tests of the request checks: each table pairs an input with its expected answer,
 * and a loop reports any failing input beside it. They pin down how Host and Origin are matched
 * (hosts without regard to case, ports as exact text, 443 for a missing port, brackets for IPv6).
 * They also pin the length-then-content token comparison, Cookie header parsing, the exact
 * Set-Cookie and security header texts, and form-body decoding, where one bad escape empties the
 * whole result.
 */
#include "webadmin/request_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vorn::webadmin {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The names mix loopback, a bracketed IPv6 address, a mixed-case name and a port-443 name, so the
// cases reach case folding and the default port in both directions.
TEST(RequestChecks, HostMustNameTheListenerWithItsPort) {
  // Ports compare as text, so "localhost:08443" fails against "localhost:8443" though the numbers
  // are equal. "::1:8443" splits at its first colon into an empty host and is refused.
  const ListenerNames names{{"127.0.0.1:8443", "localhost:8443", "[::1]:8443",
                             "Admin.Example.com:8443", "default.example.com:443"}};
  struct Case {
    const char* host;
    bool accepted;
  } cases[] = {
      {"127.0.0.1:8443", true},
      {"localhost:8443", true},
      {"LOCALHOST:8443", true},
      {"admin.example.com:8443", true},
      {"[::1]:8443", true},
      {"default.example.com", true},  // no port: 443
      {"default.example.com:443", true},
      {"DEFAULT.example.COM", true},
      {"", false},
      {"localhost", false},  // 443, not 8443
      {"localhost:443", false},
      {"localhost:8444", false},
      {"localhost:08443", false},
      {"localhost:", false},
      {"localhost:8443 ", false},
      {" localhost:8443", false},
      {"localhost.:8443", false},
      {"attacker.example:8443", false},
      {"localhost:8443@attacker.example", false},
      {"localhost:8443/", false},
      {"127.0.0.2:8443", false},
      {"::1:8443", false},  // IPv6 without brackets
      {"[::1]", false},
      {"[::1]:8444", false},
      {"[::1]8443", false},
      {"[::1:8443", false},
      {"[]:8443", false},
      {":8443", false},
      {"default.example.com:", false},
  };
  // The message quotes the host so that the leading and trailing blanks of the padded cases show.
  for (const Case& c : cases) {
    EXPECT_EQ(hostNamesListener(c.host, names), c.accepted) << '"' << c.host << '"';
  }
  // With no names the loop in hostNamesListener never runs, so nothing is accepted.
  EXPECT_FALSE(hostNamesListener("localhost:8443", ListenerNames{}));
}

TEST(RequestChecks, OriginMustBeTheListenersOwn) {
  struct Case {
    const char* origin;
    const char* host;
    bool accepted;
  } cases[] = {
      {"https://localhost:8443", "localhost:8443", true},
      {"HTTPS://LocalHost:8443", "localhost:8443", true},
      {"https://[::1]:8443", "[::1]:8443", true},
      {"https://admin.example.com", "admin.example.com", true},
      {"https://admin.example.com", "admin.example.com:443", true},
      {"https://admin.example.com:443", "admin.example.com", true},
      {"", "localhost:8443", false},
      {"null", "localhost:8443", false},
      {"http://localhost:8443", "localhost:8443", false},
      {"https://localhost", "localhost:8443", false},
      {"https://localhost:8444", "localhost:8443", false},
      {"https://localhost:08443", "localhost:8443", false},
      {"https://localhost:8443/", "localhost:8443", false},
      {"https://localhost:8443/path", "localhost:8443", false},
      {"https://user@localhost:8443", "localhost:8443", false},
      {"https://evil.example:8443", "localhost:8443", false},
      {"https://localhost:8443.evil.example", "localhost:8443", false},
      {"https:/localhost:8443", "localhost:8443", false},
      {"localhost:8443", "localhost:8443", false},
      {"https://", "localhost:8443", false},
      {" https://localhost:8443", "localhost:8443", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(originIsListener(c.origin, c.host), c.accepted)
        << "origin \"" << c.origin << "\" host \"" << c.host << '"';
  }
}

// The tokens are 64 copies of 'a', so the cases isolate the rules: an empty expected token fails
// even against an empty one, a length difference either way fails, and a difference in the last or
// the first byte fails alike.
TEST(RequestChecks, TokensMatchOnlyWhenEqualAndNotEmpty) {
  const std::string token(64, 'a');
  EXPECT_TRUE(tokensMatch(token, token));
  EXPECT_FALSE(tokensMatch("", ""));
  EXPECT_FALSE(tokensMatch("", token));
  EXPECT_FALSE(tokensMatch(token, ""));
  EXPECT_FALSE(tokensMatch(token.substr(1), token));
  EXPECT_FALSE(tokensMatch(token + "a", token));
  EXPECT_FALSE(tokensMatch(std::string(63, 'a') + "b", token));
  EXPECT_FALSE(tokensMatch("b" + std::string(63, 'a'), token));
}

// Names and values are trimmed of blanks and names compare exactly, so "A=1" does not answer for
// "a". A pair without '=' ("a") or with another name ("b=a=1") is passed over. The value keeps
// every '=' after the first.
TEST(RequestChecks, CookieValueFromAHeader) {
  struct Case {
    const char* header;
    const char* name;
    const char* value;
  } cases[] = {
      {"a=b", "a", "b"},
      {"a=b; c=d", "c", "d"},
      {"a=b;c=d", "c", "d"},
      {"  a = b ;  c =  d  ", "c", "d"},
      {"a=b; c=d", "e", ""},
      {"", "a", ""},
      {";;; ;", "a", ""},
      {"a=first; a=second", "a", "first"},
      {"a=; a=second", "a", ""},
      {"ab=1; a=2", "a", "2"},
      {"a", "a", ""},
      {"a; a=2", "a", "2"},
      {"b=a=1; a=2", "a", "2"},
      {"a=x=y", "a", "x=y"},
      {"A=1; a=2", "a", "2"},
      {"__Host-vorn-session=abc123; __Host-vorn-signin=def", "__Host-vorn-session", "abc123"},
      {"__Host-vorn-signin=def; __Host-vorn-session=abc123", "__Host-vorn-session", "abc123"},
      {"x__Host-vorn-session=no; __Host-vorn-session=yes", "__Host-vorn-session", "yes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cookieValue(c.header, c.name), c.value)
        << "header \"" << c.header << "\" name \"" << c.name << '"';
  }
}

// 0 adds no Max-Age, giving a cookie of the browser's session; a positive age is written as given;
// -1 becomes Max-Age=0.
TEST(RequestChecks, SetCookieCarriesTheAttributesAndTheAge) {
  EXPECT_EQ(setCookieValue(sessionCookieName, "abc", 0),
            "__Host-vorn-session=abc; Path=/; Secure; HttpOnly; SameSite=Strict");
  EXPECT_EQ(setCookieValue(signInCookieName, "abc", 600),
            "__Host-vorn-signin=abc; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=600");
  EXPECT_EQ(setCookieValue(sessionCookieName, "", -1),
            "__Host-vorn-session=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0");
}

// The comparison is of an ordered vector of pairs, so reordering the headers in securityHeaders
// also fails here.
TEST(RequestChecks, SecurityHeadersOfEveryAnswer) {
  const Fields expected = {
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
       "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
      {"Cache-Control", "no-store"},
      {"Strict-Transport-Security", "max-age=31536000"},
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "same-origin"},
  };
  EXPECT_EQ(securityHeaders(), expected);
}

// Hex escapes decode in either case ("%3d", "%AC"), names decode like values ("na%6De",
// "my+name"), and ';' is no separator. "%00" yields a NUL byte, hence the two-byte std::string.
TEST(RequestChecks, FormBodiesDecode) {
  struct Case {
    std::string body;
    Fields fields;
  } cases[] = {
      {"", {}},
      {"&&", {}},
      {"name=alice", {{"name", "alice"}}},
      {"name=alice&role=admin", {{"name", "alice"}, {"role", "admin"}}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"flag", {{"flag", ""}}},
      {"empty=", {{"empty", ""}}},
      {"=value", {{"", "value"}}},
      {"a=x=y", {{"a", "x=y"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"p=two+words", {{"p", "two words"}}},
      {"p=%2B%20%25%26%3d", {{"p", "+ %&="}}},
      {"p=%e2%82%AC", {{"p", "\xe2\x82\xac"}}},
      {"p=%00x", {{"p", std::string("\0x", 2)}}},
      {"na%6De=v", {{"name", "v"}}},
      {"my+name=x", {{"my name", "x"}}},
      {"p=a;b", {{"p", "a;b"}}},
  };
  for (const Case& c : cases) {
    // The stale field shows that parseFormBody clears `fields` before it fills them.
    Fields fields = {{"left", "over"}};
    EXPECT_TRUE(parseFormBody(c.body, fields)) << c.body;
    EXPECT_EQ(fields, c.fields) << c.body;
  }
}

// Each body has one '%' not followed by two hex digits. In "p=%%41" the first '%' sees "%4", and
// '-' and '+' are not hex digits. In "ok=1&p=50%" the good field before it is dropped as well.
TEST(RequestChecks, MalformedEscapeRefusesTheWholeBody) {
  for (const char* body : {"p=%", "p=%2", "p=%zz", "p=%2g", "p=%g2", "ok=1&p=50%", "%=1",
                           "p=%%41", "p=% 41", "a=1&b=%4", "p=%-1", "p=%+1"}) {
    Fields fields = {{"left", "over"}};
    EXPECT_FALSE(parseFormBody(body, fields)) << body;
    // A refused body leaves no fields behind, not even those decoded before the bad one.
    EXPECT_TRUE(fields.empty()) << body;
  }
}

}  // namespace
}  // namespace vorn::webadmin
