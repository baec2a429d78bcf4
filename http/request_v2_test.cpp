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
  const vorn::TokenRequest request =
      parsed("GRANT", prefix + "?2&token=T1&login=bob&computer=PC-7&version=7.1", 1);
  EXPECT_EQ(request.kind, vorn::grantKind);
  EXPECT_EQ(request.ip, testClientIp);
  EXPECT_EQ(request.tokenId, "T1");
  EXPECT_EQ(request.login, "bob");
  EXPECT_EQ(request.computer, "PC-7");
  EXPECT_EQ(request.appVersion, "7.1");
}

TEST(RequestV2Test, GrantWithoutTokenParameterHasNoIdentifier) {
  const vorn::TokenRequest request = parsed("GRANT", prefix + "?2&login=bob&computer=PC-7", 1);
  EXPECT_EQ(request.kind, vorn::grantKind);
  EXPECT_EQ(request.tokenId, "");
  EXPECT_EQ(request.computer, "PC-7");
}

TEST(RequestV2Test, RenewalTextStartsAfterTheVersionAndOneByte) {
  EXPECT_EQ(parsed("RENEW", prefix + "/2/ABcd", 1).payload, "ABcd");
  EXPECT_EQ(parsed("RENEW", prefix + "/02/ABcd", 2).payload, "ABcd");
  EXPECT_EQ(parsed("RENEW", prefix + "?2&ABcd?x=1", 1).payload, "ABcd?x=1");
  EXPECT_EQ(parsed("RENEW", prefix + "?2&", 1).payload, "");
}

TEST(RequestV2Test, RenewalThatEndsWithTheVersionThrows) {
  EXPECT_THROW(parsed("RENEW", prefix + "?2", 1), std::out_of_range);
  EXPECT_THROW(parsed("RENEW", prefix + "/02", 2), std::out_of_range);
}

TEST(RequestV2Test, OtherMethodWordsAreUnsupported) {
  const vorn::TokenRequest request = parsed("renew", prefix + "/2/ABcd", 1);
  EXPECT_EQ(request.kind, vorn::unsupportedKind);
  EXPECT_EQ(request.payload, prefix + "/2/ABcd");
}

}  // namespace
