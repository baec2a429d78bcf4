/*
 * Builds a large made-up policy text in memory from the same login and computer names the
 * benchmark leases use. Five GROUP lines name 10,000 logins each and five HOST_GROUP lines name
 * 10,000 computers each, followed by office address groups. Fixed site, department, lab and office
 * rules come next, and one-name rules are then added until the rule count reaches
 * benchPolicyRules.
 */
#include "bench/bench_policy.h"

#include <cstdint>
#include <cstdio>

#include "bench/bench_ids.h"

namespace bench {
namespace {

// Five departments and five labs of 10,000 each cover leases 0 to 99,999: logins 0 to 49,999 sit
// in departments and computers 50,000 to 99,999 in labs.
constexpr std::uint32_t groupSize = 10000;
constexpr std::uint32_t groupsOfEachKind = 5;
constexpr std::uint32_t offices = 10;

std::string number(std::uint32_t n) { return std::to_string(n); }

void addressGroups(std::string& text) {
  text += "ADDRESS_GROUP local 127.0.0.0/8 ::1\n";
  text += "ADDRESS_GROUP blocked 192.0.2.0/24 198.51.100.0/24 203.0.113.0/24 2001:db8::/32\n";
  for (std::uint32_t office = 0; office < offices; ++office) {
    text += "ADDRESS_GROUP office" + number(office) + " 10." + number(office) + ".0.0/16";
    for (std::uint32_t floor = 0; floor < 20; ++floor) {
      text += " 172." + number(16 + office) + "." + number(floor) + ".0/24";
      text += " 192.168." + number(office) + "." + number(floor + 1);
    }
    text += " fd00:" + number(office) + "::/32\n";
  }
}

}  // namespace

std::string benchPolicy() {
  std::string text = "# A made-up site of 100,000 logins and computers (bench/bench_policy.cpp).\n";
  text.reserve(960 * 1024);
  for (std::uint32_t group = 0; group < groupsOfEachKind; ++group) {
    text += "GROUP dept" + number(group);
    // dept2 holds user20000 through user29999.
    for (std::uint32_t i = group * groupSize; i < (group + 1) * groupSize; ++i) text += ' ' + leaseLogin(i);
    text += '\n';
  }
  const std::uint32_t firstLabLease = groupsOfEachKind * groupSize;
  for (std::uint32_t group = 0; group < groupsOfEachKind; ++group) {
    text += "HOST_GROUP lab" + number(group);
    // lab0 holds PC50000 through PC59999.
    const std::uint32_t first = firstLabLease + group * groupSize;
    for (std::uint32_t i = first; i < first + groupSize; ++i) text += ' ' + leaseComputer(i);
    text += '\n';
  }
  addressGroups(text);

  // The fixed rules below number 65 (5 site-wide, 8 for each of 5 groups, 2 for each of 10
  // offices), so the final loop adds benchPolicyRules minus 65 of them, or none when the limit is
  // 65 or less.
  unsigned rules = 0;
  const auto rule = [&](const std::string& line) {
    text += line;
    text += '\n';
    ++rules;
  };
  rule("INCLUDE ADDRESS_GROUP local");
  rule("MAX 1000000 ADDRESS_GROUP local");
  rule("EXCLUDE ADDRESS_GROUP blocked");
  rule("MAX 4 EACH_USER");
  rule("MAX 4 EACH_HOST");
  for (std::uint32_t group = 0; group < groupsOfEachKind; ++group) {
    const std::string dept = "GROUP dept" + number(group);
    rule("RESERVE 100 " + dept);
    rule("MAX 900000 " + dept);
    rule("MAX 2 EACH_USER " + dept);
    rule("MAX 2 EACH_HOST " + dept);
    const std::string lab = "HOST_GROUP lab" + number(group);
    rule("RESERVE 100 " + lab);
    rule("MAX 900000 " + lab);
    rule("MAX 2 EACH_HOST " + lab);
    rule("MAX 2 EACH_USER " + lab);
  }
  for (std::uint32_t office = 0; office < offices; ++office) {
    rule("INCLUDE ADDRESS_GROUP office" + number(office));
    rule("MAX 500 ADDRESS_GROUP office" + number(office));
  }
  // One-name rules, spread over the whole site.
  char name[32];
  for (std::uint32_t n = 0; rules < benchPolicyRules; ++n) {
    // Multiplying by 401 spreads consecutive rules across the site: n = 1 gives lease 401, and n =
    // 250 gives 100,250 mod 100,000, which is 250.
    const std::uint32_t lease = (n * 401) % 100000;
    switch (n % 4) {
      case 0: rule("MAX 2 USER " + leaseLogin(lease)); break;
      case 1: rule("MAX 2 HOST " + leaseComputer(lease)); break;
      case 2:
        // The guest and kiosk names use the prefixes guest and kiosk-, which no lease login or
        // computer carries; with n = 6 the name is guest0006.
        std::snprintf(name, sizeof name, "guest%04u", static_cast<unsigned>(n));
        rule(std::string("EXCLUDE USER ") + name);
        break;
      default:
        std::snprintf(name, sizeof name, "kiosk-%04u", static_cast<unsigned>(n));
        rule(std::string("EXCLUDE HOST ") + name);
        break;
    }
  }
  return text;
}

}  // namespace bench
