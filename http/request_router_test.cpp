/*
 * Checks dispatchRequest over a table of paths, each sent as a GRANT, and checks
 * readProtocolVersion on the table's token paths. Further tests vary the method word, compare the
 * parameter each version reads the token identifier from, and expect std::out_of_range for
 * renewals and returns without text. Paths are built on the literals "/vorn/token" and
 * "/vorn/probe", so the expected kinds hold only while the profile's prefix and probe path are
 * those.
 */
#include "http/request_router.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/parsed_request.h"

namespace {

struct RouteCase {
  const char* name;
  std::string path;
  int kind;  // of a GRANT request with this path
  // For paths that start with the token path prefix: the version read, and its digits.
  int version;
  std::size_t digits;
};

const std::string prefix = "/vorn/token";
// readProtocolVersion turns a zero into version 1, so zero never comes back as a version and can
// mark rows whose version check is skipped.
constexpr int none = 0;  // not a token path: no version is read

// prefix + "2" reads version 1 with no digits, because the byte right after the prefix is skipped
// whatever it is. "?0999" reads {999, 4}, since value first exceeds 99 only after the fourth
// digit. "?09999" stops at its fifth digit, with 999 > 99, giving {1, 4}. "?2x" stops at the
// letter and gives {1, 1}.
const RouteCase routeCases[] = {
    {"probe", "/vorn/probe", vorn::probeKind, none, 0},
    {"probe with a query", "/vorn/probe?x=1", vorn::unrecognisedPathKind, none, 0},
    {"probe with a slash", "/vorn/probe/", vorn::unrecognisedPathKind, none, 0},
    {"empty target", "", vorn::statusPageKind, none, 0},
    {"root", "/", vorn::statusPageKind, none, 0},
    {"root with a query", "/?x=1", vorn::unrecognisedPathKind, none, 0},
    {"double slash", "//", vorn::unrecognisedPathKind, none, 0},
    {"foreign path", "/index.html", vorn::unrecognisedPathKind, none, 0},
    {"shorter than the prefix", "/vorn/toke", vorn::unrecognisedPathKind, none, 0},
    {"prefix in other case", "/VORN/token?computer=a", vorn::unrecognisedPathKind, none, 0},
    {"prefix alone", prefix, vorn::grantKind, 1, 0},
    {"any byte after the prefix is skipped", prefix + "2", vorn::grantKind, 1, 0},
    {"prefix and a letter", prefix + "s", vorn::grantKind, 1, 0},
    {"query mark alone", prefix + "?", vorn::grantKind, 1, 0},
    {"parameters only", prefix + "?k=v&m=w", vorn::grantKind, 1, 0},
    {"zero", prefix + "?0", vorn::grantKind, 1, 1},
    {"one", prefix + "?1", vorn::grantKind, 1, 1},
    {"zero one", prefix + "?01", vorn::grantKind, 1, 2},
    {"two", prefix + "?2", vorn::grantKind, 2, 1},
    {"two and parameters", prefix + "?2&k=v", vorn::grantKind, 2, 1},
    {"two between slashes", prefix + "/2/abc", vorn::grantKind, 2, 1},
    {"two with a leading zero", prefix + "?02&k=v", vorn::grantKind, 2, 2},
    {"two with two leading zeros", prefix + "?002", vorn::grantKind, 2, 3},
    {"digit then letter", prefix + "?2x", vorn::grantKind, 1, 1},
    {"three", prefix + "?3", vorn::unsupportedKind, 3, 1},
    {"one hundred", prefix + "?100&k=v", vorn::unsupportedKind, 100, 3},
    {"zero and three nines", prefix + "?0999", vorn::unsupportedKind, 999, 4},
    {"four digits", prefix + "?1000", vorn::grantKind, 1, 3},
    {"six digits", prefix + "?123456", vorn::grantKind, 1, 3},
    {"zero and four nines", prefix + "?09999", vorn::grantKind, 1, 4},
};

TEST(RequestRouterTest, RoutesEveryPath) {
  for (const RouteCase& c : routeCases) {
    // A client cannot send an empty target; the router must still know it.
    dlib::incoming_things request = parsedRequest("GRANT", c.path.empty() ? "/" : c.path);
    // Overwriting path makes every row, the empty one included, route by exactly its own path.
    request.path = c.path;

    const vorn::TokenRequest routed = dispatchRequest(request);
    EXPECT_EQ(routed.kind, c.kind) << c.name;
    if (routed.kind == vorn::unsupportedKind) {
      EXPECT_EQ(routed.payload, c.path) << c.name;
    }
    // A grant of either version copies the request's foreign address into ip.
    if (routed.kind == vorn::grantKind) {
      EXPECT_EQ(routed.ip, testClientIp) << c.name;
    }

    // The literal prefix's length is passed, as dispatchRequest would pass the profile's. Rows
    // marked none do not start with the prefix and are skipped.
    if (c.version != none) {
      const ProtocolVersion version = readProtocolVersion(c.path, prefix.size());
      EXPECT_EQ(version.version, c.version) << c.name;
      EXPECT_EQ(version.digits, c.digits) << c.name;
    }
  }
}

// The method word counts only on token paths of a served version.
struct MethodCase {
  const char* name;
  const char* method;
  std::string path;
  int kind;
  const char* payload;  // for renewals and returns
};

// The payload column of unsupported rows is never checked; those are compared against their whole
// path. Probe, root and foreign rows carry no payload.
const MethodCase methodCases[] = {
    {"renewal, version 1", "RENEW", prefix + "?ABcd", vorn::renewalKind, "ABcd"},
    {"return, version 1", "RETURN", prefix + "?ABcd", vorn::returnKind, "ABcd"},
    {"return, version 1 after a slash", "RETURN", prefix + "/ABcd", vorn::returnKind, "ABcd"},
    {"return, version 2", "RETURN", prefix + "?2&ABcd", vorn::returnKind, "ABcd"},
    {"return, version 2 between slashes", "RETURN", prefix + "/2/ABcd", vorn::returnKind, "ABcd"},
    {"return, version 2 with a leading zero", "RETURN", prefix + "?02&ABcd", vorn::returnKind,
     "ABcd"},
    {"return, version 3", "RETURN", prefix + "?3&ABcd", vorn::unsupportedKind, ""},
    {"return in lower case", "return", prefix + "?2&ABcd", vorn::unsupportedKind, ""},
    {"return of the probe path", "RETURN", "/vorn/probe", vorn::probeKind, ""},
    {"return of the root", "RETURN", "/", vorn::statusPageKind, ""},
    {"return of a foreign path", "RETURN", "/index.html?ABcd", vorn::unrecognisedPathKind, ""},
};

TEST(RequestRouterTest, MethodWordsOnEveryKindOfPath) {
  for (const MethodCase& c : methodCases) {
    const vorn::TokenRequest routed = dispatchRequest(parsedRequest(c.method, c.path));
    EXPECT_EQ(routed.kind, c.kind) << c.name;
    if (routed.kind == vorn::renewalKind || routed.kind == vorn::returnKind) {
      EXPECT_EQ(routed.payload, c.payload) << c.name;
    }
    if (routed.kind == vorn::unsupportedKind) {
      EXPECT_EQ(routed.payload, c.path) << c.name;
    }
  }
}

// One query names both parameters. Version 1 takes the token identifier from computer (PC1),
// version 2 from token (T1).
TEST(RequestRouterTest, VersionsReadTheirOwnParameters) {
  const std::string query = "&token=T1&computer=PC1";
  EXPECT_EQ(dispatchRequest(parsedRequest("GRANT", prefix + "?1" + query)).tokenId, "PC1");
  EXPECT_EQ(dispatchRequest(parsedRequest("GRANT", prefix + "?2" + query)).tokenId, "T1");
}

// These kinds are chosen before the method word is looked at.
TEST(RequestRouterTest, ProbeAndStatusPageIgnoreTheMethod) {
  EXPECT_EQ(dispatchRequest(parsedRequest("DELETE", "/vorn/probe")).kind, vorn::probeKind);
  EXPECT_EQ(dispatchRequest(parsedRequest("RENEW", "/")).kind, vorn::statusPageKind);
}

// For prefix + "?2", version 2's text would start at prefixLength + 3, past a path of prefixLength
// + 2 bytes, so substr throws. The prefix alone puts version 1's start one byte past the end.
TEST(RequestRouterTest, RenewalOrReturnWithoutTextThrows) {
  for (const char* method : {"RENEW", "RETURN"}) {
    EXPECT_THROW(dispatchRequest(parsedRequest(method, prefix)), std::out_of_range) << method;
    EXPECT_THROW(dispatchRequest(parsedRequest(method, prefix + "?2")), std::out_of_range)
        << method;
  }
}

}  // namespace
