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
  EXPECT_EQ(request.computer, "");
  EXPECT_EQ(request.appVersion, "");
}

TEST(RequestV1Test, RenewalTakesEverythingAfterTheByteThatFollowsThePrefix) {
  EXPECT_EQ(parsed("RENEW", prefix + "/ABcd?x=1&y=2").payload, "ABcd?x=1&y=2");
  EXPECT_EQ(parsed("RENEW", prefix + "?ABcd").payload, "ABcd");
  const vorn::TokenRequest empty = parsed("RENEW", prefix + "/");
  EXPECT_EQ(empty.kind, vorn::renewalKind);
  EXPECT_EQ(empty.payload, "");
}

TEST(RequestV1Test, RenewalOfThePrefixAloneThrows) {
  EXPECT_THROW(parsed("RENEW", prefix), std::out_of_range);
}

TEST(RequestV1Test, OtherMethodWordsAreUnsupported) {
  for (const char* method : {"renew", "Grant", "GET", "POST"}) {
    const vorn::TokenRequest request = parsed(method, prefix + "/ABcd");
    EXPECT_EQ(request.kind, vorn::unsupportedKind) << method;
    EXPECT_EQ(request.payload, prefix + "/ABcd") << method;
  }
}

}  // namespace
