/*
 * Checks that the reply encoding round-trips any bytes into letters A-P and a-p, depends on both
 * parameters and matches a fixed vector.
 */
#include "tokens/reply_encoding.h"

#include <gtest/gtest.h>

#include <random>

#include "state/profile.h"

namespace {

TEST(ReplyEncoding, RoundTripsRandomBytesAsLettersOnly) {
  std::mt19937 random(42);
  const std::int32_t offset = vorn::profile().encodingOffset();
  const std::int32_t step = vorn::profile().encodingStep();
  for (int round = 0; round < 500; ++round) {
    // Lengths run from 0 to 699, so the empty text is covered, and every byte value can appear;
    // the fixed seed makes each run identical.
    std::string text(random() % 700, '\0');
    for (char& c : text) c = static_cast<char>(random() % 256);
    const std::string encoded = vorn::encodeReply(text, offset, step);
    ASSERT_EQ(encoded.size(), text.size() * 2);
    for (char c : encoded) ASSERT_TRUE((c >= 'A' && c <= 'P') || (c >= 'a' && c <= 'p')) << c;
    std::string back;
    ASSERT_TRUE(vorn::decodeReply(encoded, offset, step, back));
    ASSERT_EQ(back, text);
  }
}

TEST(ReplyEncoding, ParametersDriveTheOutput) {
  const std::string text = "VORNGRANT-0A1B2C3D-VORN_v1.0.0-89ABCDEF-1800000000";
  EXPECT_NE(vorn::encodeReply(text, 1, 2), vorn::encodeReply(text, 1, 3));
  EXPECT_NE(vorn::encodeReply(text, 1, 2), vorn::encodeReply(text, 2, 2));
  // Negative and large parameters stay reversible.
  std::string back;
  ASSERT_TRUE(vorn::decodeReply(vorn::encodeReply(text, -7, 2147483647), -7, 2147483647, back));
  EXPECT_EQ(back, text);
}

// Key 173 (0xAD) meets 'A' (0x41) to give 0xEC, written "Om"; key 232 at index 1 turns 'B' into
// 0xAA, written "Kk".
TEST(ReplyEncoding, KnownVector) {
  // The worked example of the protocol document; a client written from it must agree.
  EXPECT_EQ(vorn::encodeReply("AB-1", 173, 59), "OmKkAoGp");
}

}  // namespace
