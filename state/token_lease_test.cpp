/*
 * Tests TokenLease and its text form. Construction cuts the identifier and turns a date in seconds
 * into a day count rounded up. writeLease and appendLease store type, day count and hours one
 * higher and escape the texts, and readLease reads that form back. cutText keeps UTF-8 characters
 * whole. readLease cuts overlong texts and accepts short or damaged leases. Out-of-range numbers
 * it reads come out the same after a save and a second load.
 */
#include "state/token_lease.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <sstream>
#include <string>


namespace {

TEST(TokenLease, ConstructionCutsIdentifierAndCountsDays) {
  struct Case {
    const char* id;
    std::int64_t dateValue;
    const char* storedId;
    std::int32_t dayNumber;
  } cases[] = {
      {"A1B2C3D4E5", 0, "A1B2C3D4", 0},
      {"short", 86400, "short", 1},
      {"", 86401, "", 2},
      {"12345678", 1, "12345678", 1},
      {"x", -86400, "x", -1},
  };
  // Day counts round up: 86401 is 1 with a remainder, so 2, and -86400 divides exactly to -1. C++
  // division truncates toward zero, which already rounds negative values up.
  for (const Case& c : cases) {
    vorn::TokenLease lease(4, 2, c.dateValue, c.id, "u", "1.2.3.4", 10, 20, "", "");
    EXPECT_EQ(lease.tokenId, c.storedId) << c.id;
    EXPECT_EQ(lease.dayNumber, c.dayNumber) << c.dateValue;
  }
}

TEST(TokenLease, TextFormStoresSmallNumbersOneHigher) {
  vorn::TokenLease lease(4, 2, 86400 * 9, "TOK1", "alice", "10.0.0.9", 1700000000, 1700007200, "PC7", "7.1");
  std::ostringstream out;
  vorn::writeLease(out, lease);
  // Type 4, day 9 and hours 2 are stored as 5, 10 and 3.
  EXPECT_EQ(out.str(), "5|10|TOK1|3|alice|10.0.0.9|1700000000|1700007200|PC7|7.1");

  std::istringstream in(out.str());
  vorn::TokenLease back = vorn::readLease(in);
  EXPECT_EQ(back.tokenType, 4);
  EXPECT_EQ(back.dayNumber, 9);
  EXPECT_EQ(back.tokenId, "TOK1");
  EXPECT_EQ(back.leaseHours, 2);
  EXPECT_EQ(back.login, "alice");
  EXPECT_EQ(back.ip, "10.0.0.9");
  EXPECT_EQ(back.issuedAt, 1700000000);
  EXPECT_EQ(back.expiresAt, 1700007200);
  EXPECT_EQ(back.computer, "PC7");
  EXPECT_EQ(back.appVersion, "7.1");
}

TEST(TokenLease, TextFormOfExtremeValuesAndEscapes) {
  // Fields are set directly, bypassing the constructor's cuts. Type 255 comes out as 256, not
  // wrapped to 0, and the lowest day count comes out as one above it. The empty version leaves a
  // trailing "|".
  vorn::TokenLease lease;
  lease.tokenType = 255;
  lease.leaseHours = 0;
  lease.dayNumber = std::numeric_limits<std::int32_t>::min();
  lease.tokenId = "a|b%c";
  lease.login = std::string("nul\0x", 5);
  lease.ip = "%7C";
  lease.issuedAt = std::numeric_limits<std::int64_t>::min();
  lease.expiresAt = std::numeric_limits<std::int64_t>::max();
  lease.computer = "|";
  const std::string expected =
      "256|-2147483647|a%7Cb%25c|1|nul%00x|%257C|-9223372036854775808|9223372036854775807|%7C|";
  // The leading "x" shows that appendLease writes after bytes already there. writeLease must give
  // the same text.
  std::string appended = "x";
  vorn::appendLease(appended, lease);
  EXPECT_EQ(appended, "x" + expected);
  std::ostringstream out;
  vorn::writeLease(out, lease);
  EXPECT_EQ(out.str(), expected);
}

// A lease is written into room made for its longest form: texts that take that room
// whole (every byte escaped) or leave most of it unused must come out exact.
TEST(TokenLease, TextFormOfLongTexts) {
  std::string everyByteEscaped;
  std::string everyByteEscapedForm;
  // Each three-byte group escapes to nine bytes, so these texts fill all the room appendLease
  // makes for escaped texts.
  for (int i = 0; i < 1000; ++i) {
    everyByteEscaped += std::string("|%\0", 3);
    everyByteEscapedForm += "%7C%25%00";
  }
  struct Case {
    const char* name;
    std::string text;
    std::string escaped;
    const char* escapedId;  // of the text's first maxTokenIdLength bytes
  } cases[] = {
      {"every byte escaped", everyByteEscaped, everyByteEscapedForm, "%7C%25%00%7C%25%00%7C%25"},
      {"no byte escaped", std::string(5000, 'L'), std::string(5000, 'L'), "LLLLLLLL"},
  };
  for (const Case& c : cases) {
    vorn::TokenLease lease;
    lease.tokenType = 255;
    lease.leaseHours = 255;
    lease.dayNumber = std::numeric_limits<std::int32_t>::max();
    lease.tokenId = c.text.substr(0, vorn::maxTokenIdLength);
    // Set directly, so the record holds thousands of bytes per text, which readLease must cut to
    // the limits.
    lease.login = lease.ip = lease.computer = lease.appVersion = c.text;
    lease.issuedAt = lease.expiresAt = std::numeric_limits<std::int64_t>::min();
    const std::string& e = c.escaped;
    // The highest day count is stored as 2147483648, beyond the 32-bit range. Both times are the
    // lowest 64-bit value.
    const std::string expected = "x256|2147483648|" + std::string(c.escapedId) + "|256|" +
                                 e + "|" + e + "|-9223372036854775808|-9223372036854775808|" + e +
                                 "|" + e;
    std::string saved = "x";
    vorn::appendLease(saved, lease);
    EXPECT_EQ(saved, expected) << c.name;

    std::istringstream in(saved.substr(1));
    const vorn::TokenLease back = vorn::readLease(in);
    // Read back cut, as a lease made from these texts would be.
    EXPECT_EQ(back.tokenId, lease.tokenId) << c.name;
    // cutText treats each of these bytes as a single-byte character, so a plain byte substring is
    // the expected cut.
    EXPECT_EQ(back.login, c.text.substr(0, vorn::maxLoginLength)) << c.name;
    EXPECT_EQ(back.ip, c.text.substr(0, vorn::maxIpLength)) << c.name;
    EXPECT_EQ(back.computer, c.text.substr(0, vorn::maxComputerLength)) << c.name;
    EXPECT_EQ(back.appVersion, c.text.substr(0, vorn::maxAppVersionLength)) << c.name;
  }
}

TEST(TokenLease, CutTextNeverSplitsACharacter) {
  const std::string euro = "\xE2\x82\xAC";           // three bytes
  const std::string clef = "\xF0\x9D\x84\x9E";       // four bytes
  const std::string eAcute = "\xC3\xA9";             // two bytes
  struct Case {
    const char* name;
    std::string text;
    std::size_t maxBytes;
    std::string cut;
  } cases[] = {
      {"shorter than the limit", "abc", 4, "abc"},
      {"exactly the limit", "abcd", 4, "abcd"},
      {"ASCII cut at the limit", "abcdef", 4, "abcd"},
      {"nothing kept", "abc", 0, ""},
      {"cut after a whole two-byte character", "ab" + eAcute + "x", 4, "ab" + eAcute},
      {"cut inside a two-byte character", "abc" + eAcute, 4, "abc"},
      {"cut after the first byte of three", "abc" + euro, 4, "abc"},
      {"cut after the second byte of three", "ab" + euro, 4, "ab"},
      {"cut after a whole three-byte character", "a" + euro + "b", 4, "a" + euro},
      {"cut after the third byte of four", clef + clef, 7, clef},
      {"cut after the first byte of four", "abc" + clef, 4, "abc"},
      {"only a four-byte character, limit below it", clef, 3, ""},
      {"stray continuation bytes stay single bytes", "\x80\x80\x80\x80\x80", 3,
       "\x80\x80\x80"},
      {"bytes that are not UTF-8 stay single bytes", "\xFF\xFE\xFD\xFC", 2, "\xFF\xFE"},
      {"a lead byte without its continuation", "ab\xE2z", 3, "ab\xE2"},
      {"zero bytes are bytes", std::string("a\0b\0c", 5), 3, std::string("a\0b", 3)},
  };
  // For clef+clef at 7, the byte at 7 is a continuation. Stepping back three reaches the lead 0xF0
  // at 4, whose character would end at 8, past 7, so the cut moves to 4 and one clef stays. In
  // "ab\xE2z" at 3, the byte at 3 is "z", so no lead is sought and the lone lead byte is kept.
  for (const Case& c : cases) {
    EXPECT_EQ(vorn::cutText(c.text, c.maxBytes), c.cut) << c.name;
  }
}

// Whatever the client sent, or an older record holds, a lease keeps bounded texts: a
// grant cuts them, and so does the reader of the record and the journal.
TEST(TokenLease, LongTextsAreCutWhenMadeAndWhenRead) {
  const std::string sixtyThousand(60000, 'L');
  // Multi-byte characters up to and across every limit.
  std::string accents;
  while (accents.size() < 60000) accents += "\xC3\xA9";
  // Two-byte characters from byte 0 and even limits put every cut on a character boundary, so a
  // byte substring is the expected result.
  struct Case {
    const char* name;
    std::string text;
    std::size_t loginBytes, computerBytes, versionBytes;
  } cases[] = {
      {"60,000 ASCII bytes", sixtyThousand, vorn::maxLoginLength, vorn::maxComputerLength,
       vorn::maxAppVersionLength},
      {"60,000 bytes of two-byte characters", accents, vorn::maxLoginLength,
       vorn::maxComputerLength, vorn::maxAppVersionLength},
      {"short texts untouched", "alice", 5, 5, 5},
  };
  for (const Case& c : cases) {
    const vorn::TokenLease made(4, 2, 0, "T", c.text, "10.0.0.1", 10, 20, c.text, c.text);
    EXPECT_EQ(made.login, c.text.substr(0, c.loginBytes)) << c.name;
    EXPECT_EQ(made.computer, c.text.substr(0, c.computerBytes)) << c.name;
    EXPECT_EQ(made.appVersion, c.text.substr(0, c.versionBytes)) << c.name;

    // A record written before texts were cut.
    std::istringstream in("5|1|T|3|" + c.text + "|" + c.text + "|10|20|" + c.text + "|" +
                          c.text);
    const vorn::TokenLease read = vorn::readLease(in);
    EXPECT_EQ(read.login, made.login) << c.name;
    EXPECT_EQ(read.ip, c.text.substr(0, std::min(c.text.size(), vorn::maxIpLength))) << c.name;
    EXPECT_EQ(read.computer, made.computer) << c.name;
    EXPECT_EQ(read.appVersion, made.appVersion) << c.name;
  }
}

TEST(TokenLease, ReaderToleratesShortAndDamagedTexts) {
  // The lease ends after the expiry, its eighth field, so computer and version stay empty.
  std::istringstream eightFields("5|1|ID|3|bob|1.1.1.1|100|200");
  vorn::TokenLease l = vorn::readLease(eightFields);
  EXPECT_EQ(l.expiresAt, 200);
  EXPECT_EQ(l.computer, "");
  EXPECT_EQ(l.appVersion, "");

  // Each damaged number reads as 0. Less the stored offset that is -1, which the 8-bit fields keep
  // as 255. The identifier is cut to eight bytes.
  std::istringstream damaged("x|y|LONGIDENTIFIER|z|u|i|t|e");
  vorn::TokenLease d = vorn::readLease(damaged);
  EXPECT_EQ(d.tokenType, 255);
  EXPECT_EQ(d.leaseHours, 255);
  EXPECT_EQ(d.dayNumber, -1);
  EXPECT_EQ(d.tokenId, "LONGIDEN");
  EXPECT_EQ(d.issuedAt, 0);
  EXPECT_EQ(d.expiresAt, 0);
}

// Numbers at and beyond the ends of the 32-bit range, as a damaged record may hold
// them: reading must not overflow, and what was read must survive a save and a load.
TEST(TokenLease, ReaderKeepsOutOfRangeNumbersStable) {
  struct Case {
    const char* name;
    const char* text;
    std::uint8_t tokenType;
    std::int32_t dayNumber;
    std::uint8_t leaseHours;
  } cases[] = {
      {"lowest", "-2147483648|-2147483648|ID|-2147483648|u|i|1|2", 255, -2147483647 - 1, 255},
      {"below", "-9999999999|-9999999999|ID|-9999999999|u|i|1|2", 255, -2147483647 - 1, 255},
      {"highest", "2147483647|2147483647|ID|2147483647|u|i|1|2", 254, 2147483646, 254},
      {"above", "9999999999|9999999999|ID|9999999999|u|i|1|2", 254, 2147483646, 254},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    // Lowest: -2147483648 less one is -2147483649 in 64 bits. Its low 8 bits give 255, and the day
    // count stays at the 32-bit minimum. Above: 9999999999 reads as 2147483647, and less one that
    // is 2147483646, whose low byte is 254.
    const vorn::TokenLease first = vorn::readLease(in);
    EXPECT_EQ(first.tokenType, c.tokenType) << c.name;
    EXPECT_EQ(first.dayNumber, c.dayNumber) << c.name;
    EXPECT_EQ(first.leaseHours, c.leaseHours) << c.name;

    std::string saved;
    // Saving writes the minimum day as -2147483647, which reads back as the minimum again, so the
    // second load changes nothing.
    vorn::appendLease(saved, first);
    std::istringstream again(saved);
    const vorn::TokenLease second = vorn::readLease(again);
    EXPECT_EQ(second.tokenType, first.tokenType) << c.name;
    EXPECT_EQ(second.dayNumber, first.dayNumber) << c.name;
    EXPECT_EQ(second.leaseHours, first.leaseHours) << c.name;
  }
}

}  // namespace
