/*
 * Calls parseRequestV1 directly with the literal prefix's length, bypassing the router. It checks
 * the grant parameters, where renewal and return text starts, the throw when no text can start,
 * and method words that are not exact.
 */
#include "http/request_v1.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/support/parsed_request.h"

namespace {

const std::string prefix = "/vorn/token";

vorn::TokenRequest parsed(const std::string& method, const std::string& target) {
  return parseRequestV1(parsedRequest(method, target), prefix.size());
}

TEST(RequestV1Test, GrantWithoutParametersStillCarriesTheAddress) {
  const vorn::TokenRequest request = parsed("GRANT", prefix);
  EXPECT_EQ(request.kind, vorn::grantKind);
  EXPECT_EQ(request.ip, testClientIp);
  EXPECT_EQ(request.tokenId, "");
  EXPECT_EQ(request.login, "");
}

TEST(RequestV1Test, GrantNamesItsTokenByTheComputerParameter) {
  const vorn::TokenRequest request = parsed("GRANT", prefix + "?computer=PC7&login=ann&version=7.1");
  EXPECT_EQ(request.kind, vorn::grantKind);
  EXPECT_EQ(request.tokenId, "PC7");
  EXPECT_EQ(request.login, "ann");
  // Version 1 never fills computer or appVersion; its computer parameter goes to tokenId instead.
  EXPECT_EQ(request.computer, "");
  EXPECT_EQ(request.appVersion, "");
}

// The two requests that carry the encoded renewal text, and the kinds they are read as.
const struct TextMethod {
  const char* method;
  int kind;
} textMethods[] = {
    {"RENEW", vorn::renewalKind},
    {"RETURN", vorn::returnKind},
};

TEST(RequestV1Test, RenewalAndReturnTakeEverythingAfterTheByteThatFollowsThePrefix) {
  for (const TextMethod& m : textMethods) {
    // Text starts at prefixLength + 1 whatever that byte is, so a query after the text stays in
    // the payload.
    EXPECT_EQ(parsed(m.method, prefix + "/ABcd?x=1&y=2").payload, "ABcd?x=1&y=2") << m.method;
    const vorn::TokenRequest query = parsed(m.method, prefix + "?ABcd");
    EXPECT_EQ(query.kind, m.kind) << m.method;
    EXPECT_EQ(query.payload, "ABcd") << m.method;
    // Here the start falls exactly at the path's end, which yields an empty text rather than a
    // throw.
    const vorn::TokenRequest empty = parsed(m.method, prefix + "/");
    EXPECT_EQ(empty.kind, m.kind) << m.method;
    EXPECT_EQ(empty.payload, "") << m.method;
  }
}

TEST(RequestV1Test, RenewalOrReturnOfThePrefixAloneThrows) {
  for (const TextMethod& m : textMethods) {
    EXPECT_THROW(parsed(m.method, prefix), std::out_of_range) << m.method;
  }
}

TEST(RequestV1Test, OtherMethodWordsAreUnsupported) {
  // Method words are compared exactly and by case, so each of these falls through to unsupported.
  for (const char* method : {"renew", "Grant", "return", "RETURNS", "GET", "POST"}) {
    const vorn::TokenRequest request = parsed(method, prefix + "/ABcd");
    EXPECT_EQ(request.kind, vorn::unsupportedKind) << method;
    EXPECT_EQ(request.payload, prefix + "/ABcd") << method;
  }
}

}  // namespace
