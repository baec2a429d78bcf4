// The forms of the usage report with hostile client texts in the log: quotes, commas,
// line breaks, a zero byte, a terminal escape, markup, a spreadsheet formula, a
// replaced invalid byte and 10 KB of text all stay data, in text, CSV, JSON and HTML.
#include "tools/vornctl/report_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "log/visible_text.h"
#include "output/html_escape.h"
#include "output/usage_chart.h"
#include "tests/support/temp_state.h"
#include "report/usage_files.h"
#include "tests/support/usage_fixture.h"

namespace vornctl {

using namespace vorn::report;
namespace {

using fixture::at;

// Built once and shared by all tests. Each entry drives one escape path: quote and comma, CR and
// LF, a zero byte, a terminal escape and bell, markup, a formula, a leading minus, a replacement
// character, and a login over 10 KB.
const std::vector<std::string>& hostileTexts() {
  static const std::vector<std::string> texts = {
      "\"quoted\", with a comma",
      "line\nbreak\r\nand more",
      std::string("zero\0byte", 9),
      "\x1b[31mred\x1b[0m\x07",
      "<img src=x onerror=alert(1)>&amp;",
      "</td></tr></table><script>alert(1)</script>",
      "=HYPERLINK(\"http://example.invalid\",\"click\")",
      "-2+3",
      "replaced \xEF\xBF\xBD byte",
      "<b>" + std::string(10 * 1024, 'W') + "</b>",
  };
  return texts;
}

// The report that `request` asks of a usage log that holds `lines`.
UsageReport reportOf(const std::vector<std::string>& lines, const ReportRequest& request) {
  // Each call gets its own temporary state directory holding one current usage file, so the
  // reports do not share logs.
  TempStateDirectory dir;
  fixture::writeUsageFile(dir.path(), UsageLogReader::currentFileName(fixture::storeName()), lines);
  UsageReport report;
  std::string error;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_TRUE(buildUsageReport(dir.path(), fixture::storeName(), request, report, error)) << error;
  return report;
}

// 2026-11-30 from 08:00 to `hour`:00 UTC, by `by`.
ReportRequest morningUntil(int hour, ReportBy by) {
  ReportRequest request;
  request.since = at(8, 0);
  request.until = at(hour, 0);
  request.utc = true;
  request.by = by;
  return request;
}

// A log in which each hostile text is a login, a computer and an application version.
UsageReport hostileReport(ReportBy by) {
  // The log opens with a start event that sets the pool to 2 with no leases.
  std::vector<std::string> lines = {
      "{\"time\":\"2026-11-30T08:00:00Z\",\"event\":\"start\",\"pool\":2,\"leases\":[]}"};
  // i gives each text its own minute. The ten texts become 08:00 through 08:09, zero-padded.
  int i = 0;
  for (const std::string& text : hostileTexts()) {
    const std::string time = "2026-11-30T08:" + std::string(i < 10 ? "0" : "") +
                             std::to_string(i) + ":00Z";
    const nlohmann::json grant = {{"time", time},      {"event", "grant"},
                                  {"token", "T" + std::to_string(i)},
                                  {"login", text},     {"computer", text},
                                  {"appVersion", "7.1"}, {"ip", "10.0.0.7"},
                                  {"granted", time}};
    // Even i gives an "app_version" refusal and odd i uses the hostile text itself as the reason.
    // With ten texts that makes five version refusals, each with a distinct hostile version, plus
    // five hostile reasons.
    const nlohmann::json refusal = {{"time", time},  {"event", "refusal"},
                                    {"reason", i % 2 == 0 ? "app_version" : text},
                                    {"count", 1},    {"token", "R" + std::to_string(i)},
                                    {"login", text}, {"computer", text},
                                    {"appVersion", text}};
    // An account's name and what it acted on are typed by people too.
    const nlohmann::json action = {{"time", time}, {"event", "admin"}, {"by", text},
                                   {"from", "10.0.0.9"}, {"action", "release"}, {"detail", text}};
    lines.push_back(grant.dump());
    lines.push_back(refusal.dump());
    lines.push_back(action.dump());
    ++i;
  }
  // Bytes that are not UTF-8 make a line that is not JSON: skipped, not shown.
  lines.push_back(fixture::grantLine("09:00:00", "BAD", "bad\xFF\xFE", "PC"));
  // Reads from 08:00 until 10:00 UTC, which covers the bad line at 09:00.
  return reportOf(lines, morningUntil(10, by));
}

// Records of RFC 4180 text: fields split at commas, quoted ones unquoted.
std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
  // Starts with one record of one empty field. A record ends only at CRLF outside quotes, so a
  // trailing CRLF leaves a final record of {""}. A lone CR or LF outside quotes stays inside the
  // field.
  std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    std::string& field = records.back().back();
    if (quoted) {
      // Inside quotes, a doubled quote is one literal quote and a single quote ends the quoting.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      records.back().emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      records.emplace_back(1);
      ++i;
    } else {
      field += c;
    }
  }
  return records;
}

// The rows under the table whose title is `title`, to the blank line after them.
std::vector<std::vector<std::string>> csvTable(const std::vector<std::vector<std::string>>& records,
                                               const std::string& title) {
  std::vector<std::vector<std::string>> rows;
  bool inside = false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The title is a record with exactly one field. The ++i here and the loop's own ++i together
    // skip the headings record.
    if (!inside && records[i] == std::vector<std::string>{title}) {
      inside = true;
      ++i;  // the headings
      continue;
    }
    // The blank record between tables, {""}, ends the rows. A title that is never found gives an
    // empty result.
    if (inside && records[i] == std::vector<std::string>{""}) break;
    if (inside) rows.push_back(records[i]);
  }
  return rows;
}

bool hasControlBesidesLineEnds(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // DEL is counted too. CR and LF are allowed because the CSV ends its records with CRLF and
    // every form breaks lines.
    return (byte < 0x20 && byte != '\n' && byte != '\r') || byte == 0x7F;
  });
}

TEST(ReportOutput, HostileTextsAreShownAsTextInTheTerminal) {
  const UsageReport report = hostileReport(ReportBy::login);
  // Each of the ten hostile logins is distinct, so there is one key row per text.
  ASSERT_EQ(report.byKey.size(), hostileTexts().size());
  std::ostringstream out;
  writeReportText(out, report);
  const std::string text = out.str();
  EXPECT_FALSE(hasControlBesidesLineEnds(text));
  // No CR may survive, because the CRLF inside a login must show as \x0D\x0A.
  EXPECT_EQ(text.find('\r'), std::string::npos);
  for (const std::string& hostile : hostileTexts()) {
    EXPECT_NE(text.find(vorn::visibleText(hostile)), std::string::npos) << vorn::visibleText(hostile);
  }
  EXPECT_NE(text.find("line\\x0Abreak\\x0D\\x0Aand more"), std::string::npos);
  EXPECT_NE(text.find("zero\\x00byte"), std::string::npos);
  // The long login makes its own row long, not the others.
  const std::size_t heading = text.find("\nLogin");
  ASSERT_NE(heading, std::string::npos);
  // If the Login column were as wide as the 10 KB login, the heading line would be far longer than
  // 100 characters.
  EXPECT_LT(text.find('\n', heading + 1) - heading, 100u);
  // The line with non-UTF-8 bytes is counted in a note instead of being shown.
  EXPECT_NE(text.find("1 line is not a valid usage line and was skipped"), std::string::npos);
}

TEST(ReportOutput, HostileTextsStayOneFieldInCsv) {
  const UsageReport report = hostileReport(ReportBy::computer);
  std::ostringstream out;
  writeReportCsv(out, report);
  EXPECT_FALSE(hasControlBesidesLineEnds(out.str()));
  const auto records = parseCsv(out.str());
  const auto rows = csvTable(records, "By computer");
  ASSERT_EQ(rows.size(), hostileTexts().size());
  std::set<std::string> keys;
  for (const auto& row : rows) {
    // Every row must still have four fields, or a comma or line break has leaked out of its
    // quotes.
    ASSERT_EQ(row.size(), 4u) << row[0];
    keys.insert(row[0]);
  }
  std::set<std::string> expected;
  for (const std::string& hostile : hostileTexts()) {
    const std::string shown = vorn::visibleText(hostile);
    // Only '=' and '-' are checked because just two texts begin with a formula sign, the formula
    // and "-2+3". Texts beginning with '<' or anything else come back unchanged.
    expected.insert(shown[0] == '=' || shown[0] == '-' ? "'" + shown : shown);
  }
  EXPECT_EQ(keys, expected);
  for (const auto& row : csvTable(records, "Refused for the application version")) {
    EXPECT_EQ(row.size(), 2u) << row[0];
  }
  for (const auto& row : csvTable(records, "Refusals by reason")) {
    EXPECT_EQ(row.size(), 2u) << row[0];
  }
}

TEST(ReportOutput, HostileTextsComeBackExactlyFromJson) {
  const UsageReport report = hostileReport(ReportBy::login);
  std::ostringstream out;
  writeReportJson(out, report);
  const nlohmann::json json = nlohmann::json::parse(out.str());
  std::set<std::string> logins;
  for (const auto& key : json["byKey"]) logins.insert(key["key"].get<std::string>());
  // JSON gives the exact bytes back, the zero byte and escape character included, with no
  // visibleText mapping.
  EXPECT_EQ(logins, std::set<std::string>(hostileTexts().begin(), hostileTexts().end()));
  std::set<std::string> versions;
  for (const auto& version : json["refusedAppVersions"]) {
    versions.insert(version["appVersion"].get<std::string>());
  }
  // The five distinct versions of the even-indexed refusals give (10 + 1) / 2 = 5. The five
  // hostile reasons plus "app_version" give 10 / 2 + 1 = 6 reasons.
  EXPECT_EQ(versions.size(), (hostileTexts().size() + 1) / 2);
  EXPECT_EQ(json["refusals"].size(), hostileTexts().size() / 2 + 1);
}

TEST(ReportOutput, HostileTextsAreEscapedInHtml) {
  const UsageReport report = hostileReport(ReportBy::login);
  const std::string html = reportHtml(report);
  EXPECT_FALSE(hasControlBesidesLineEnds(html));
  // After escaping, none of these tags can appear as raw markup anywhere on the page.
  for (const char* markup : {"<script", "<img", "<b>", "</td></tr></table><"}) {
    EXPECT_EQ(html.find(markup), std::string::npos) << markup;
  }
  for (const std::string& hostile : hostileTexts()) {
    EXPECT_NE(html.find(vorn::escapeHtml(vorn::visibleText(hostile))), std::string::npos)
        << vorn::visibleText(hostile).substr(0, 80);
  }
  // Nothing but itself: no address of anything to fetch.
  for (const char* reference : {"src=\"", "href=\"", "url(", "@import", "<link", "<iframe"}) {
    EXPECT_EQ(html.find(reference), std::string::npos) << reference;
  }
  // The chart is inline SVG, so it must be present even though nothing may be fetched.
  EXPECT_NE(html.find("<svg"), std::string::npos);
}

// The report of the morning, 08:00 to 12:00 UTC, hour by hour and by login, of a usage
// log that holds `lines`.
UsageReport morningReport(const std::vector<std::string>& lines) {
  ReportRequest request = morningUntil(12, ReportBy::login);
  // Hourly steps from 08:00 to 12:00 give four steps, which is why each hours table below has four
  // rows.
  request.every = ReportEvery::hour;
  return reportOf(lines, request);
}

TEST(ReportOutput, TheMorningInEachForm) {
  const UsageReport report = morningReport(fixture::mondayLines());

  std::ostringstream text;
  writeReportText(text, report);
  for (const char* line :
       {"VORN usage report, 2026-11-30 08:00:00 to 2026-11-30 12:00:00 (UTC)\n",
        "Peak in use: 3, first at 2026-11-30 09:00:00 (50 min at that level in all)\n",
        "Average in use: 1.83\n", "In use at the end: 2\n", "Grants: 5\n",
        "Pool size: 3 to 5\n", "  3 from 2026-11-30 08:00:00\n", "  5 from 2026-11-30 10:00:00\n",
        "Refusals: 32\n", "Pool full: 2 times, 30 min in all\n",
        "Per hour          Peak  Average    Full  Refused\n",
        "2026-11-30 09:00     3     2.50  30 min       30\n",
        "Login  Grants  Hours held  Refused\n", "bob         2        3.50        0\n",
        "  pool full            30\n", "  application version   2\n", "  5.0  2\n",
        "  2026-11-30 09:00:00 to 2026-11-30 09:15:00  (15 min)\n"}) {
    EXPECT_NE(text.str().find(line), std::string::npos) << line << "\nin:\n" << text.str();
  }

  std::ostringstream csv;
  writeReportCsv(csv, report);
  const auto records = parseCsv(csv.str());
  const auto hours = csvTable(records, "Per hour");
  ASSERT_EQ(hours.size(), 4u);
  // This is the 09:00 step: 3600 known seconds, peak 3, 1800 full seconds (the "30 min" in the
  // text), and 30 refusals for a full pool, then zero version, other and policy refusals.
  EXPECT_EQ(hours[1], (std::vector<std::string>{"2026-11-30 09:00:00", "2026-11-30 10:00:00",
                                                 "3600", "3", "2.50", "1800", "30", "0", "0", "0"}));
  EXPECT_EQ(csvTable(records, "Pool full").size(), 2u);

  std::ostringstream json;
  writeReportJson(json, report);
  const nlohmann::json parsed = nlohmann::json::parse(json.str());
  EXPECT_EQ(parsed["since"], "2026-11-30T08:00:00Z");
  EXPECT_EQ(parsed["peak"]["inUse"], 3);
  EXPECT_EQ(parsed["peak"]["firstAt"], "2026-11-30T09:00:00Z");
  EXPECT_EQ(parsed["steps"][1]["fullSeconds"], 1800);
  EXPECT_EQ(parsed["steps"][1]["refusals"]["pool_full"], 30);
  EXPECT_EQ(parsed["byKey"][0]["key"], "bob");
  // 12600 seconds is 3.5 hours, the "3.50" on bob's row in the text form.
  EXPECT_EQ(parsed["byKey"][0]["heldSeconds"], 12600);
  EXPECT_EQ(parsed["pool"][1]["pool"], 5);
  EXPECT_EQ(parsed["fullIntervals"][1]["from"], "2026-11-30T09:45:00Z");

  const std::string svg = vorn::usageChartSvg(report);
  // rfind with position 0 can only match at the start, so this checks that the output begins with
  // "<svg".
  EXPECT_EQ(svg.rfind("<svg", 0), 0u);
  EXPECT_NE(svg.find("class=\"refusal-pool-full\""), std::string::npos);
  EXPECT_NE(svg.find("class=\"refusal-version\""), std::string::npos);
  EXPECT_NE(svg.find("class=\"pool\""), std::string::npos);
  // This log has no policy refusals, so the chart draws no policy marks.
  EXPECT_EQ(svg.find("class=\"refusal-policy\""), std::string::npos);
}

// A seat policy's refusals in each form: a reason of its own, and a table by rule. The
// CSV keeps its earlier tables and columns where they were, the new ones after them.
TEST(ReportOutput, PolicyRefusalsInEachForm) {
  const UsageReport report = morningReport(fixture::policyMondayLines());
  const std::string labRule = fixture::labRule;
  const std::string excludeRule = fixture::excludeRule;

  std::ostringstream text;
  writeReportText(text, report);
  for (const std::string& line :
       {std::string("Refusals: 147\n"), std::string("  seat policy          112\n"),
        std::string("  quota                  3\n"), std::string("Refused by the seat policy, by rule\n"),
        "  " + labRule + "     106\n", std::string("  (rule not named)                    5\n"),
        "  " + excludeRule + "    1\n", std::string("2026-11-30 09:00     3     2.50  30 min      135\n")}) {
    EXPECT_NE(text.str().find(line), std::string::npos) << line << "\nin:\n" << text.str();
  }

  std::ostringstream csv;
  writeReportCsv(csv, report);
  const auto records = parseCsv(csv.str());
  // The tables in their order, each title followed by its headings.
  std::vector<std::vector<std::string>> headings;
  // A title is the first record or one that follows a blank record. It is joined with the next
  // record's headings, and i + 1 < size keeps that next record in range.
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    if (i == 0 || records[i - 1] == std::vector<std::string>{""}) {
      headings.push_back(records[i]);
      headings.back().insert(headings.back().end(), records[i + 1].begin(), records[i + 1].end());
    }
  }
  using Row = std::vector<std::string>;
  EXPECT_EQ(headings,
            (std::vector<Row>{
                {"Summary", "Figure", "Value"},
                {"Per hour", "Start", "End", "Known seconds", "Peak", "Average", "Full seconds",
                 "Refused pool full", "Refused application version", "Refused other",
                 "Refused seat policy"},
                {"By login", "Login", "Grants", "Hours held", "Refused"},
                {"Refusals by reason", "Reason", "Refusals"},
                {"Refused for the application version", "Application version", "Refusals"},
                {"Pool size", "From", "To", "Pool"},
                {"Pool full", "From", "To", "Seconds"},
                {"Notes", "Note"},
                {"Refused by the seat policy", "Rule", "Refusals"},
                {"Administrator actions", "Time", "Account", "From", "Action", "Detail"}}));
  const auto hours = csvTable(records, "Per hour");
  ASSERT_EQ(hours.size(), 4u);
  EXPECT_EQ(hours[1], (Row{"2026-11-30 09:00:00", "2026-11-30 10:00:00", "3600", "3", "2.50",
                           "1800", "30", "0", "0", "105"}));
  // The 11:00 step has no full seconds. Its 3 "other" refusals are the three quota refusals in the
  // text form.
  EXPECT_EQ(hours[3], (Row{"2026-11-30 11:00:00", "2026-11-30 12:00:00", "3600", "2", "1.50",
                           "0", "0", "0", "3", "0"}));
  // An unnamed rule becomes an empty field in the CSV, where the text and HTML show "(rule not
  // named)" and the JSON shows null.
  EXPECT_EQ(csvTable(records, "Refused by the seat policy"),
            (std::vector<Row>{{labRule, "106"}, {"", "5"}, {excludeRule, "1"}}));
  // 112 is the sum of the rule rows: 106 + 5 + 1.
  EXPECT_EQ(csvTable(records, "Refusals by reason")[0], (Row{"policy", "112"}));

  std::ostringstream json;
  writeReportJson(json, report);
  const nlohmann::json parsed = nlohmann::json::parse(json.str());
  EXPECT_EQ(parsed["steps"][1]["refusals"],
            (nlohmann::json{{"pool_full", 30}, {"app_version", 0}, {"other", 0}, {"policy", 105}}));
  EXPECT_EQ(parsed["steps"][3]["refusals"]["other"], 3);
  EXPECT_EQ(parsed["refusedRules"],
            (nlohmann::json{{{"rule", labRule}, {"refusals", 106}},
                            {{"rule", nullptr}, {"refusals", 5}},
                            {{"rule", excludeRule}, {"refusals", 1}}}));
  EXPECT_EQ(parsed["refusals"][0], (nlohmann::json{{"reason", "policy"}, {"refusals", 112}}));

  const std::string html = reportHtml(report);
  // The HTML row "30, 0, 105" is pool full, version plus other (0 + 0), and policy. Only
  // excludeRule is compared after escapeHtml, and the last part is text that the chart draws.
  for (const std::string& part : std::vector<std::string>{
           "<th>Refused: seat policy</th></tr>",
        std::string("<td>30</td><td>0</td><td>105</td></tr>"),
        std::string("<tr><td>seat policy</td><td>112</td></tr>"),
        "<h2>Refused by the seat policy</h2>", "<tr><td>" + labRule + "</td><td>106</td></tr>",
        std::string("<tr><td>(rule not named)</td><td>5</td></tr>"),
        "<tr><td>" + vorn::escapeHtml(excludeRule) + "</td><td>1</td></tr>",
           "class=\"refusal-policy\"", "100 refused by the seat policy, 2026-11-30 09:11:00"}) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace vornctl
