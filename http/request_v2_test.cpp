/*
 * Calls parseRequestV2 directly, passing the digit count readProtocolVersion would report for each
 * path. It checks the four grant parameters, where renewal and return text starts, the throw for
 * paths that end with the version, and method words that are not exact.
 */
#include "http/request_v2.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/support/parsed_request.h"

namespace {

const std::string prefix = "/vorn/token";

vorn::TokenRequest parsed(const std::string& method, const std::string& target, std::size_t digits) {
  return parseRequestV2(parsedRequest(method, target), prefix.size(), digits);
}

TEST(RequestV2Test, GrantFillsFiveFieldsFromFourParameters) {
  // The token parameter fills tokenId, while computer fills its own field.
  const vorn::TokenRequest request =
      parsed("GRANT", prefix + "?2&token=T1&login=bob&computer=PC-7&version=7.1", 1);
  EXPECT_EQ(request.kind, vorn::grantKind);
  EXPECT_EQ(request.ip, testClientIp);
  EXPECT_EQ(request.tokenId, "T1");
  EXPECT_EQ(request.login, "bob");
  EXPECT_EQ(request.computer, "PC-7");
  EXPECT_EQ(request.appVersion, "7.1");
}

// Without a token parameter, queryValue returns "" and the grant has no identifier, even though
// computer is present.
TEST(RequestV2Test, GrantWithoutTokenParameterHasNoIdentifier) {
  const vorn::TokenRequest request = parsed("GRANT", prefix + "?2&login=bob&computer=PC-7", 1);
  EXPECT_EQ(request.kind, vorn::grantKind);
  EXPECT_EQ(request.tokenId, "");
  EXPECT_EQ(request.computer, "PC-7");
}

// The two requests that carry the encoded renewal text, and the kinds they are read as.
const struct TextMethod {
  const char* method;
  int kind;
} textMethods[] = {
    {"RENEW", vorn::renewalKind},
    {"RETURN", vorn::returnKind},
};

TEST(RequestV2Test, RenewalAndReturnTextStartsAfterTheVersionAndOneByte) {
  for (const TextMethod& m : textMethods) {
    // Text starts at prefixLength + digits + 2. For "/02/ABcd" with two digits, that is 11 + 2 + 2
    // = 15, the byte "A".
    const vorn::TokenRequest slashes = parsed(m.method, prefix + "/2/ABcd", 1);
    EXPECT_EQ(slashes.kind, m.kind) << m.method;
    EXPECT_EQ(slashes.payload, "ABcd") << m.method;
    EXPECT_EQ(parsed(m.method, prefix + "/02/ABcd", 2).payload, "ABcd") << m.method;
    EXPECT_EQ(parsed(m.method, prefix + "?2&ABcd?x=1", 1).payload, "ABcd?x=1") << m.method;
    // The start falls exactly at the path's end, so the text is empty and nothing throws.
    EXPECT_EQ(parsed(m.method, prefix + "?2&", 1).payload, "") << m.method;
  }
}

TEST(RequestV2Test, RenewalOrReturnThatEndsWithTheVersionThrows) {
  for (const TextMethod& m : textMethods) {
    // "?2" ends one byte before the text's start, and "/02" does too, so substr throws.
    EXPECT_THROW(parsed(m.method, prefix + "?2", 1), std::out_of_range) << m.method;
    EXPECT_THROW(parsed(m.method, prefix + "/02", 2), std::out_of_range) << m.method;
  }
}

TEST(RequestV2Test, OtherMethodWordsAreUnsupported) {
  // Only the exact upper-case words match, so these fall through, keeping the whole path as
  // payload.
  for (const char* method : {"renew", "return", "RETURNS"}) {
    const vorn::TokenRequest request = parsed(method, prefix + "/2/ABcd", 1);
    EXPECT_EQ(request.kind, vorn::unsupportedKind) << method;
    EXPECT_EQ(request.payload, prefix + "/2/ABcd") << method;
  }
}

}  // namespace
