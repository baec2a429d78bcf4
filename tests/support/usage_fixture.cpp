/*
 * Builds usage-log lines for 2026-11-30 as JSON objects by string concatenation. line() wraps a
 * time and the remaining fields in braces, facts() supplies the client fields, and grantLine()
 * joins them for a grant. policyMondayLines() copies mondayLines() and inserts refusals at fixed
 * indices, so it depends on the base list's order. writeUsageFile() puts any such list on disk.
 */
#include "tests/support/usage_fixture.h"

#include <fstream>

#include "app/fixed_texts.h"
#include "state/data.h"

namespace vorn::report::fixture {
namespace {

// Returns the fields without braces, so they splice after an event or inside a lease object;
// appVersion and ip are the same for every client. An empty granted omits the field, as the
// refusal lines need.
std::string facts(const std::string& token, const std::string& login, const std::string& computer,
                  const std::string& granted) {
  std::string text = "\"token\":\"" + token + "\",\"login\":\"" + login + "\",\"computer\":\"" +
                     computer + "\",\"appVersion\":\"7.1\",\"ip\":\"10.0.0.7\"";
  if (!granted.empty()) text += ",\"granted\":\"2026-11-30T" + granted + "Z\"";
  return text;
}

// Example: time 11:00:00 with rest "event":"stop" gives
// {"time":"2026-11-30T11:00:00Z","event":"stop"}.
std::string line(const std::string& time, const std::string& rest) {
  return "{\"time\":\"2026-11-30T" + time + "Z\"," + rest + "}";
}

}  // namespace

std::string storeName() { return Data::storeNameFor(storeBaseName); }

std::string grantLine(const std::string& time, const std::string& token, const std::string& login,
                      const std::string& computer) {
  // The event time doubles as the granted time, so each lease begins when its line is logged.
  return line(time, "\"event\":\"grant\"," + facts(token, login, computer, time));
}

// Lines keep the server's writing order, not time order: C's expiry at 10:20 follows D's release
// at 10:30.
std::vector<std::string> mondayLines() {
  return {
      // A was lent before the log's first line; X had run out but was not yet dropped.
      line("08:00:00", "\"event\":\"start\",\"pool\":3,\"leases\":[{" +
                           facts("A", "ann", "PC1", "07:30:00") +
                           ",\"expires\":\"2026-11-30T08:10:00Z\"},{" +
                           facts("X", "old", "PC9", "06:00:00") +
                           ",\"expires\":\"2026-11-30T07:59:00Z\"}]"),
      grantLine("08:30:00", "B", "bob", "PC2"),
      grantLine("09:00:00", "C", "cy", "PC3"),
      line("09:10:00", "\"event\":\"refusal\",\"reason\":\"pool_full\",\"count\":30,"
                       "\"first\":\"2026-11-30T09:10:01Z\",\"last\":\"2026-11-30T09:10:59Z\"," +
                           facts("D", "dan", "PC4", "")),
      line("09:15:00", "\"event\":\"end\",\"how\":\"returned\"," + facts("A", "ann", "PC1", "07:30:00")),
      line("09:20:00", "\"event\":\"end\",\"how\":\"replaced\"," + facts("B", "bob", "PC2", "08:30:00")),
      line("09:20:00", "\"event\":\"regrant\"," + facts("B", "bob", "PC2", "09:20:00")),
      grantLine("09:45:00", "D", "dan", "PC4"),
      line("10:00:00", "\"event\":\"pool\",\"pool\":5"),
      line("10:05:00", "\"event\":\"refusal\",\"reason\":\"app_version\",\"count\":2,"
                       "\"first\":\"2026-11-30T10:05:03Z\",\"last\":\"2026-11-30T10:05:05Z\","
                       "\"token\":\"E9\",\"login\":\"eve\",\"computer\":\"PC5\","
                       "\"appVersion\":\"5.0\",\"ip\":\"10.0.0.5\""),
      line("10:30:00", "\"event\":\"end\",\"how\":\"released\"," + facts("D", "dan", "PC4", "09:45:00")),
      // Noticed after D's release: the time steps back to when C ran out.
      line("10:20:00", "\"event\":\"end\",\"how\":\"expired\"," + facts("C", "cy", "PC3", "09:00:00")),
      line("11:00:00", "\"event\":\"stop\""),
      line("11:05:00", "\"event\":\"start\",\"pool\":5,\"leases\":[{" +
                           facts("B", "bob", "PC2", "09:20:00") +
                           ",\"expires\":\"2026-11-30T11:20:00Z\"}]"),
      grantLine("11:30:00", "E", "ann", "PC1"),
  };
}

std::vector<std::string> policyMondayLines() {
  const std::string lab = std::string("\"rule\":\"") + labRule + "\",";
  const std::string refusal = "\"event\":\"refusal\",\"reason\":";
  std::vector<std::string> lines = mondayLines();
  // After the refusal of 09:10, and before the stop at 11:00.
  lines.insert(lines.begin() + 12,
               {line("10:40:00", refusal + "\"policy\",\"count\":5,\"first\":\"2026-11-30T10:40:00Z\","
                                 "\"last\":\"2026-11-30T10:40:30Z\",\"otherClients\":true"),
                line("10:41:00", refusal + "\"policy\"," + lab + "\"count\":2," +
                                     facts("D2", "dan", "PC4", ""))});
  // Done after the insert at 12. Inserting here first would have shifted the 11:00 stop from index
  // 12 to 15. Index 4 is the line after the 09:10 refusal. The result holds 21 lines: 15 base, 2,
  // 3 and 1 appended.
  lines.insert(lines.begin() + 4,
               {line("09:10:00", refusal + "\"policy\"," + lab + "\"count\":4," +
                                     facts("F", "fay", "PC6", "")),
                line("09:10:00", refusal + "\"policy\",\"rule\":\"EXCLUDE USER \\\"mal lory\\\" (line 9)\","
                                 "\"count\":1," + facts("M", "mal lory", "PC7", "")),
                line("09:11:00", refusal + "\"policy\"," + lab + "\"count\":100,\"otherClients\":true")});
  lines.push_back(line("11:40:00", refusal + "\"quota\",\"count\":3," + facts("G", "gus", "PC8", "")));
  return lines;
}

void writeUsageFile(const std::string& folder, const std::string& fileName,
                    const std::vector<std::string>& lines, const std::string& tail) {
  // trunc replaces an earlier file; binary keeps each '\n' a single byte on every platform.
  std::ofstream out(folder + "/" + fileName, std::ios::binary | std::ios::trunc);
  for (const std::string& text : lines) out << text << '\n';
  out << tail;
}

}  // namespace vorn::report::fixture
