/*
 * Pins the grant and renewal texts and their encoded forms to fixed values, and checks that server
 * identifiers are stable, eight characters long and free of the separator.
 */
#include "tokens/grant_text.h"

#include <gtest/gtest.h>

#include "state/profile.h"
#include "tokens/reply_encoding.h"

namespace {

// The worked example of the client protocol document: a client written from the
// document alone must compute exactly these texts.
TEST(GrantText, WorkedExampleOfTheProtocolDocument) {
  const vorn::TokenLease lease(4, 2, 1798675200, "A1B2C3D4", "alice", "10.0.0.5", 1797109200,
                         1797116400, "", "");
  // 1798675200 is 20818 × 86400, so the expected day number is the date value in whole days; the
  // grant code then hashes "4.2.20818.A1B2C3D4".
  EXPECT_EQ(lease.dayNumber, 20818);
  EXPECT_EQ(vorn::grantCode(lease), "1BE4965C");
  const std::string grant = vorn::grantText(lease, "3F9A61C2");
  EXPECT_EQ(grant, "VORNGRANT-1BE4965C-VORN_v1.0.0-3F9A61C2-1797109200");
  const std::int32_t offset = vorn::profile().encodingOffset();
  const std::int32_t step = vorn::profile().encodingStep();
  EXPECT_EQ(vorn::encodeReply(grant, offset, step),
            "PlKhHbBaNoIgEoAeNbOnMkHeDeJiNoBeGiNlPoFiAgNgPbKfEdEbIfNgApGmLkObElHbMcIiMiHhFnIhNeBhGc"
            "KbOaDmHoLaInMi");
  // Both texts share their first four bytes and every byte after their 18-character second field,
  // and the key depends only on position, so the two encodings agree on those letter pairs.
  const std::string renewal = vorn::renewalText("A1B2C3D4", "3F9A61C2", 1797109200);
  EXPECT_EQ(renewal, "VORNRENEW-A1B2C3D4-VORN_v1.0.0-3F9A61C2-1797109200");
  EXPECT_EQ(vorn::encodeReply(renewal, offset, step),
            "PlKhHbBaMlJbEbApNcOnLkAhDdJoKeBbBjKmPoFiAgNgPbKfEdEbIfNgApGmLkObElHbMcIiMiHhFnIhNeBhGc"
            "KbOaDmHoLaInMi");
}

TEST(GrantText, ServerIdentifierIsStableAndEightCharacters) {
  const std::string id = vorn::serverIdentifierFor("host-a", "vorn_token_server");
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id, vorn::serverIdentifierFor("host-a", "vorn_token_server"));
  EXPECT_NE(id, vorn::serverIdentifierFor("host-b", "vorn_token_server"));
  EXPECT_EQ(id.find('-'), std::string::npos);
}

}  // namespace
