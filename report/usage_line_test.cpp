// The reader of one usage-log line: what it takes from good lines, that it refuses every
// torn or damaged one, and that it never accepts a line a JSON parser refuses.
#include "report/usage_line.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/usage_fixture.h"

namespace vorn::report {
namespace {

using fixture::at;

const std::string grant =
    "{\"time\":\"2026-11-30T08:30:00Z\",\"event\":\"grant\",\"token\":\"B\",\"login\":\"bob\","
    "\"computer\":\"PC2\",\"appVersion\":\"7.1\",\"ip\":\"10.0.0.7\","
    "\"granted\":\"2026-11-30T08:30:00Z\"}";

TEST(ReportLine, ReadsTheFactsOfEachEvent) {
  UsageLine line;
  ASSERT_TRUE(readUsageLine(grant, line));
  EXPECT_EQ(line.event, UsageEvent::grant);
  EXPECT_EQ(line.time, at(8, 30));
  EXPECT_EQ(line.facts.token, "B");
  EXPECT_EQ(line.facts.login, "bob");
  EXPECT_EQ(line.facts.computer, "PC2");
  EXPECT_EQ(line.facts.appVersion, "7.1");
  EXPECT_EQ(line.facts.ip, "10.0.0.7");
  EXPECT_EQ(line.facts.granted, "2026-11-30T08:30:00Z");

  const std::vector<std::string> morning = fixture::mondayLines();
  ASSERT_TRUE(readUsageLine(morning[0], line));
  EXPECT_EQ(line.event, UsageEvent::start);
  EXPECT_EQ(line.pool, 3);
  ASSERT_EQ(line.leaseCount, 2u);
  EXPECT_EQ(line.leases[0].token, "A");
  EXPECT_EQ(line.leases[0].login, "ann");
  EXPECT_EQ(line.leases[0].granted, "2026-11-30T07:30:00Z");
  EXPECT_EQ(line.leases[0].expires, at(8, 10));
  EXPECT_EQ(line.leases[1].expires, at(7, 59));

  ASSERT_TRUE(readUsageLine(morning[3], line));
  EXPECT_EQ(line.event, UsageEvent::refusal);
  EXPECT_EQ(line.reason, "pool_full");
  EXPECT_EQ(line.count, 30);
  EXPECT_EQ(line.facts.login, "dan");
  EXPECT_EQ(line.facts.granted, "");

  ASSERT_TRUE(readUsageLine(morning[11], line));
  EXPECT_EQ(line.event, UsageEvent::end);
  EXPECT_EQ(line.how, "expired");
  EXPECT_EQ(line.time, at(10, 20));

  // The list of a line with fewer leases than the line before holds only its own.
  ASSERT_TRUE(readUsageLine(morning[13], line));
  EXPECT_EQ(line.event, UsageEvent::start);
  EXPECT_EQ(line.leaseCount, 1u);
  ASSERT_TRUE(readUsageLine(morning[8], line));
  EXPECT_EQ(line.event, UsageEvent::pool);
  EXPECT_EQ(line.pool, 5);
  EXPECT_EQ(line.leaseCount, 0u);
}

TEST(ReportLine, ReadsEveryFormJsonAllows) {
  struct Case {
    const char* name;
    std::string line;
    std::string login;
  } const cases[] = {
      {"members in another order, blanks between",
       " { \"login\" : \"ann\" ,\"token\":\"A\", \"event\":\"grant\",\t\"time\":"
       "\"2026-11-30T08:30:00Z\" }\r",
       "ann"},
      {"every escape",
       "{\"time\":\"2026-11-30T08:30:00Z\",\"event\":\"grant\",\"token\":\"A\",\"login\":"
       "\"q\\\"b\\\\s\\/\\b\\f\\n\\r\\t\\u0000\\u00e9\\u20AC\\ud83d\\ude00\"}",
       std::string("q\"b\\s/\b\f\n\r\t\0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 21)},
      {"UTF-8 as it is",
       "{\"time\":\"2026-11-30T08:30:00Z\",\"event\":\"grant\",\"token\":\"A\",\"login\":"
       "\"Zo\xC3\xAB \xE6\x97\xA5\xF0\x9F\x98\x80\"}",
       "Zo\xC3\xAB \xE6\x97\xA5\xF0\x9F\x98\x80"},
      {"members of a later server, of every type",
       "{\"time\":\"2026-11-30T08:30:00Z\",\"event\":\"grant\",\"token\":\"A\",\"login\":\"ann\","
       "\"seq\":-12.5e+3,\"tags\":[true,false,null,{\"a\":[[],{}]}],\"note\":\"x\\u0041\"}",
       "ann"},
  };
  for (const Case& c : cases) {
    UsageLine line;
    ASSERT_TRUE(readUsageLine(c.line, line)) << c.name;
    EXPECT_EQ(line.facts.login, c.login) << c.name;
    EXPECT_EQ(line.facts.token, "A") << c.name;
  }
  UsageLine line;
  ASSERT_TRUE(readUsageLine(
      "{\"time\":\"2026-11-30T08:30:00Z\",\"event\":\"audit\",\"what\":{\"x\":1}}", line));
  EXPECT_EQ(line.event, UsageEvent::unknown);
}

TEST(ReportLine, EveryPieceOfATornLineIsRefused) {
  for (const std::string& whole : fixture::mondayLines()) {
    UsageLine line;
    ASSERT_TRUE(readUsageLine(whole, line)) << whole;
    for (std::size_t length = 0; length < whole.size(); ++length) {
      EXPECT_FALSE(readUsageLine(whole.substr(0, length), line)) << whole.substr(0, length);
    }
  }
}

TEST(ReportLine, DamagedLinesAreRefused) {
  const std::string head = "{\"time\":\"2026-11-30T08:30:00Z\",\"event\":\"grant\",\"token\":\"A\",";
  struct Case {
    const char* name;
    std::string line;
  } const cases[] = {
      {"not an object", "[1,2]"},
      {"a text", "\"grant\""},
      {"something after the object", grant + " x"},
      {"two objects", grant + grant},
      {"a lone first half of a pair", head + "\"login\":\"\\ud83d\"}"},
      {"a lone second half", head + "\"login\":\"\\ude00\"}"},
      {"a first half before no second", head + "\"login\":\"\\ud83d\\u0041\"}"},
      {"an unknown escape", head + "\"login\":\"\\x41\"}"},
      {"a short \\u escape", head + "\"login\":\"\\u12G4\"}"},
      {"a control character as it is", head + "\"login\":\"a\tb\"}"},
      {"an overlong form", head + "\"login\":\"\xC0\x80\"}"},
      {"a surrogate in UTF-8", head + "\"login\":\"\xED\xA0\x80\"}"},
      {"beyond U+10FFFF", head + "\"login\":\"\xF4\x90\x80\x80\"}"},
      {"a lone continuation byte", head + "\"login\":\"\x80\"}"},
      {"a sequence cut short", head + "\"login\":\"\xE2\x82\"}"},
      {"a byte that UTF-8 never has", head + "\"login\":\"\xFF\"}"},
      {"a fraction for a count", "{\"time\":\"2026-11-30T08:30:00Z\",\"event\":\"pool\",\"pool\":1.0}"},
      {"an exponent for a count", "{\"time\":\"2026-11-30T08:30:00Z\",\"event\":\"pool\",\"pool\":1e2}"},
      {"a negative pool", "{\"time\":\"2026-11-30T08:30:00Z\",\"event\":\"pool\",\"pool\":-1}"},
      {"a leading zero", "{\"time\":\"2026-11-30T08:30:00Z\",\"event\":\"pool\",\"pool\":01}"},
      {"a count beyond 64 bits",
       "{\"time\":\"2026-11-30T08:30:00Z\",\"event\":\"pool\",\"pool\":99999999999999999999}"},
      {"a pool as a text", "{\"time\":\"2026-11-30T08:30:00Z\",\"event\":\"pool\",\"pool\":\"3\"}"},
      {"no time", "{\"event\":\"stop\"}"},
      {"no event", "{\"time\":\"2026-11-30T08:30:00Z\"}"},
      {"a grant without its token", "{\"time\":\"2026-11-30T08:30:00Z\",\"event\":\"grant\"}"},
      {"a start without its leases", "{\"time\":\"2026-11-30T08:30:00Z\",\"event\":\"start\",\"pool\":3}"},
      {"a lease of a list without its token",
       "{\"time\":\"2026-11-30T08:30:00Z\",\"event\":\"leases\",\"pool\":3,\"leases\":[{}]}"},
      {"a refusal without its reason",
       "{\"time\":\"2026-11-30T08:30:00Z\",\"event\":\"refusal\",\"count\":3}"},
      {"a time with a blank", "{\"time\":\"2026-11-30 08:30:00Z\",\"event\":\"stop\"}"},
      {"a day that does not exist", "{\"time\":\"2026-02-30T08:30:00Z\",\"event\":\"stop\"}"},
      {"hour 24", "{\"time\":\"2026-11-30T24:00:00Z\",\"event\":\"stop\"}"},
      {"a time with an offset", "{\"time\":\"2026-11-30T08:30:00+01:00\",\"event\":\"stop\"}"},
      {"a time as a number", "{\"time\":1797237000,\"event\":\"stop\"}"},
      {"values nested deeper than any line of the server",
       "{\"time\":\"2026-11-30T08:30:00Z\",\"event\":\"stop\",\"x\":" + std::string(40, '[') +
           std::string(40, ']') + "}"},
  };
  for (const Case& c : cases) {
    UsageLine line;
    EXPECT_FALSE(readUsageLine(c.line, line)) << c.name;
  }
}

// Each line of the morning with bytes changed or removed: whatever the reader accepts,
// a JSON parser accepts too, and reads the same facts from it.
TEST(ReportLine, NeverAcceptsWhatAJsonParserRefuses) {
  const char replacements[] = {'"', '\\', '}', '{', ',', ':', ' ', 'x', '0', '\0', '\x7F',
                               '\x80', '\xC3', '\xFF', '[', ']', 'u', 'e', '-'};
  std::size_t accepted = 0;
  for (const std::string& whole : fixture::mondayLines()) {
    std::vector<std::string> variants;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      for (const char byte : replacements) {
        std::string changed = whole;
        changed[i] = byte;
        variants.push_back(changed);
      }
      variants.push_back(whole.substr(0, i) + whole.substr(i + 1));
    }
    for (const std::string& variant : variants) {
      UsageLine line;
      if (!readUsageLine(variant, line)) continue;
      ++accepted;
      ASSERT_TRUE(nlohmann::json::accept(variant)) << variant;
      const nlohmann::json parsed = nlohmann::json::parse(variant);
      for (const auto& [name, value] :
           {std::pair<const char*, const std::string*>{"token", &line.facts.token},
            {"login", &line.facts.login},
            {"computer", &line.facts.computer},
            {"granted", &line.facts.granted}}) {
        if (parsed.contains(name)) {
          EXPECT_EQ(parsed[name].get<std::string>(), *value) << variant;
        }
      }
    }
  }
  EXPECT_GT(accepted, 100u) << "the changes must leave some lines valid, or nothing is compared";
}

}  // namespace
}  // namespace vorn::report
