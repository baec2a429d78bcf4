// The client's own reading and writing of the protocol texts, checked against the
// worked example that the protocol document gives.
#include "tools/client/protocol_text.h"
#include "tokens/grant_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::client {
namespace {

// The code field 1BE4965C is what grantCodeFor(20818, "A1B2C3D4") gives, so this is the text a
// server on that day would send for that token identifier.
constexpr char exampleGrantText[] = "VORNGRANT-1BE4965C-VORN_v1.0.0-3F9A61C2-1797109200";
// Two letters per byte, an upper-case letter first, so this body is twice as long as
// exampleGrantText.
constexpr char exampleGrantBody[] =
    "PlKhHbBaNoIgEoAeNbOnMkHeDeJiNoBeGiNlPoFiAgNgPbKfEdEbIfNgApGmLkObElHbMcIiMiHhFnIhNeBhGcKbOaDmHoLaInMi";
// The grant and renewal texts differ only in their tag and second field, which have the same
// lengths in both, so the two bodies share their leading and trailing letters.
constexpr char exampleRenewalBody[] =
    "PlKhHbBaMlJbEbApNcOnLkAhDdJoKeBbBjKmPoFiAgNgPbKfEdEbIfNgApGmLkObElHbMcIiMiHhFnIhNeBhGcKbOaDmHoLaInMi";

// Runs the example both ways: the text must encode to the body, the body must decode and parse
// back into each field, and the renewal built from that grant must encode to exampleRenewalBody.
TEST(ProtocolTextTest, WorkedExampleOfTheProtocolDocument) {
  EXPECT_EQ(grantCodeFor(20818, "A1B2C3D4"), "1BE4965C");
  EXPECT_EQ(encodeText(exampleGrantText), exampleGrantBody);

  std::string text;
  // ASSERT stops the test here, since every later check reads the decoded text.
  ASSERT_TRUE(decodeText(exampleGrantBody, text));
  Grant grant;
  std::string why;
  ASSERT_TRUE(parseGrantText(text, grant, why)) << why;
  EXPECT_EQ(grant.tag, "VORNGRANT");
  EXPECT_EQ(grant.grantCode, "1BE4965C");
  EXPECT_EQ(grant.serverVersion, "VORN_v1.0.0");
  EXPECT_EQ(grant.serverId, "3F9A61C2");
  EXPECT_EQ(grant.issuedAt, "1797109200");

  // The grant text carries no token identifier, but the renewal text needs one in its second
  // field, so it is set here as decodeGrant sets it from the request.
  grant.tokenId = "A1B2C3D4";
  EXPECT_EQ(renewalTextFor(grant), "VORNRENEW-A1B2C3D4-VORN_v1.0.0-3F9A61C2-1797109200");
  EXPECT_EQ(encodeText(renewalTextFor(grant)), exampleRenewalBody);
}

TEST(ProtocolTextTest, GrantCodeTakesNegativeDaysAndTheStoredIdentifier) {
  // Day -1 is written with its minus sign; only the first 8 bytes of an identifier count.
  EXPECT_NE(grantCodeFor(-1, "A1B2C3D4"), grantCodeFor(1, "A1B2C3D4"));
  // storedTokenId cuts to storedTokenIdLength bytes, so the longer identifier gets the same code
  // as "A1B2C3D4" in the first test.
  EXPECT_EQ(storedTokenId("A1B2C3D4E5"), "A1B2C3D4");
  EXPECT_EQ(grantCodeFor(20818, storedTokenId("A1B2C3D4E5")), "1BE4965C");
}

// Each case breaks one rule that encodeText's output keeps: even length, an upper-case letter
// first in each pair, letters no further than P or p.
TEST(ProtocolTextTest, DecodingRejectsWhatEncodingCannotProduce) {
  const struct {
    const char* name;
    const char* encoded;
  } cases[] = {
      {"odd length", "PlK"},
      {"lower-case letter first", "lPKh"},
      {"letter past P", "QlKh"},
      {"letter past p", "PqKh"},
      {"digit", "Pl1h"},
  };
  for (const auto& c : cases) {
    std::string text;
    EXPECT_FALSE(decodeText(c.encoded, text)) << c.name;
  }
}

// Each case differs from exampleGrantText in one field's form or the field count, and each
// rejection must leave a reason.
TEST(ProtocolTextTest, GrantTextsOfTheWrongForm) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"four fields", "VORNGRANT-1BE4965C-VORN_v1.0.0-3F9A61C2"},
      {"six fields", "VORNGRANT-1BE4965C-VORN_v1.0.0-3F9A61C2-1797109200-x"},
      {"renewal tag", "VORNRENEW-1BE4965C-VORN_v1.0.0-3F9A61C2-1797109200"},
      {"tag in lower case", "vorngrant-1BE4965C-VORN_v1.0.0-3F9A61C2-1797109200"},
      {"lower-case code", "VORNGRANT-1be4965c-VORN_v1.0.0-3F9A61C2-1797109200"},
      {"short code", "VORNGRANT-1BE4965-VORN_v1.0.0-3F9A61C2-1797109200"},
      {"empty server version", "VORNGRANT-1BE4965C--3F9A61C2-1797109200"},
      {"short server identifier", "VORNGRANT-1BE4965C-VORN_v1.0.0-3F9A61C-1797109200"},
      {"grant time not a number", "VORNGRANT-1BE4965C-VORN_v1.0.0-3F9A61C2-17971x9200"},
      {"grant time with a blank", "VORNGRANT-1BE4965C-VORN_v1.0.0-3F9A61C2- 1797109200"},
      {"no grant time", "VORNGRANT-1BE4965C-VORN_v1.0.0-3F9A61C2-"},
  };
  for (const auto& c : cases) {
    Grant grant;
    std::string why;
    EXPECT_FALSE(parseGrantText(c.text, grant, why)) << c.name;
    // acquire copies this reason into its detail, so an empty one would leave a notUnderstood
    // result unexplained.
    EXPECT_FALSE(why.empty()) << c.name;
  }
}

}  // namespace
}  // namespace vorn::client
