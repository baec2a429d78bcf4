#include "state/token_lease.h"

#include <gtest/gtest.h>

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
    lease.login = lease.ip = lease.computer = lease.appVersion = c.text;
    lease.issuedAt = lease.expiresAt = std::numeric_limits<std::int64_t>::min();
    const std::string& e = c.escaped;
    const std::string expected = "x256|2147483648|" + std::string(c.escapedId) + "|256|" +
                                 e + "|" + e + "|-9223372036854775808|-9223372036854775808|" + e +
                                 "|" + e;
    std::string saved = "x";
    vorn::appendLease(saved, lease);
    EXPECT_EQ(saved, expected) << c.name;

    std::istringstream in(saved.substr(1));
    const vorn::TokenLease back = vorn::readLease(in);
    EXPECT_EQ(back.tokenId, lease.tokenId) << c.name;
    EXPECT_EQ(back.login, c.text) << c.name;
    EXPECT_EQ(back.appVersion, c.text) << c.name;
  }
}

TEST(TokenLease, ReaderToleratesShortAndDamagedTexts) {
  std::istringstream eightFields("5|1|ID|3|bob|1.1.1.1|100|200");
  vorn::TokenLease l = vorn::readLease(eightFields);
  EXPECT_EQ(l.expiresAt, 200);
  EXPECT_EQ(l.computer, "");
  EXPECT_EQ(l.appVersion, "");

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
    const vorn::TokenLease first = vorn::readLease(in);
    EXPECT_EQ(first.tokenType, c.tokenType) << c.name;
    EXPECT_EQ(first.dayNumber, c.dayNumber) << c.name;
    EXPECT_EQ(first.leaseHours, c.leaseHours) << c.name;

    std::string saved;
    vorn::appendLease(saved, first);
    std::istringstream again(saved);
    const vorn::TokenLease second = vorn::readLease(again);
    EXPECT_EQ(second.tokenType, first.tokenType) << c.name;
    EXPECT_EQ(second.dayNumber, first.dayNumber) << c.name;
    EXPECT_EQ(second.leaseHours, first.leaseHours) << c.name;
  }
}

}  // namespace
