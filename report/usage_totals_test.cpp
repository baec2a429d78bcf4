// The running totals against the usage report: the same lines fed to both give the same
// hours and days, whatever the log holds (restarts, pool changes, refusals by every
// reason, a history longer than the days kept), but for a line that steps back; the
// refusals of today; and a start from the files on disk followed by new lines, against
// the same lines fed one by one.
#include "report/usage_totals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "report/usage_report.h"
#include "state/date_text.h"
#include "tests/support/temp_state.h"
#include "tests/support/usage_fixture.h"

namespace vorn::report {
namespace {

using fixture::at;

constexpr std::int64_t day = 86400;

// A log time: 2026-11-30T08:00:00Z.
std::string logTime(std::int64_t seconds) {
  const std::int64_t second = seconds % day;
  char clock[16];
  std::snprintf(clock, sizeof clock, "T%02d:%02d:%02dZ", static_cast<int>(second / 3600),
                static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
  return vorn::formatDate(seconds - second) + clock;
}

std::string facts(const std::string& token, std::int64_t granted) {
  return "\"token\":\"" + token + "\",\"login\":\"ann\",\"computer\":\"PC1\","
         "\"appVersion\":\"7.1\",\"ip\":\"10.0.0.7\",\"granted\":\"" + logTime(granted) + "\"";
}

std::string lineAt(std::int64_t time, const std::string& rest) {
  return "{\"time\":\"" + logTime(time) + "\"," + rest + "}";
}
std::string startAt(std::int64_t time, int pool, const std::string& leases = "") {
  return lineAt(time, "\"event\":\"start\",\"pool\":" + std::to_string(pool) + ",\"leases\":[" +
                          leases + "]");
}
std::string listed(const std::string& token, std::int64_t granted, std::int64_t expires) {
  return "{" + facts(token, granted) + ",\"expires\":\"" + logTime(expires) + "\"}";
}
std::string grantAt(std::int64_t time, const std::string& token) {
  return lineAt(time, "\"event\":\"grant\"," + facts(token, time));
}
std::string endAt(std::int64_t time, const std::string& token, std::int64_t granted) {
  return lineAt(time, "\"event\":\"end\",\"how\":\"returned\"," + facts(token, granted));
}
std::string refusalAt(std::int64_t time, const std::string& reason, int count) {
  return lineAt(time, "\"event\":\"refusal\",\"reason\":\"" + reason + "\",\"count\":" +
                          std::to_string(count) + ",\"first\":\"" + logTime(time) +
                          "\",\"last\":\"" + logTime(time) + "\",\"otherClients\":true");
}

// The fixture's morning with its one late line (an expiry noticed after a release) put
// at its time: the report and the totals count it alike only then.
std::vector<std::string> inTimeOrder(std::vector<std::string> lines) {
  std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return a.compare(0, 30, b, 0, 30) < 0;
  });
  return lines;
}

void feed(UsageTotals& totals, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) EXPECT_TRUE(totals.add(line)) << line;
}

std::vector<SpanFigures> reportSteps(const std::string& folder, std::int64_t since,
                                     std::int64_t until, ReportEvery every) {
  ReportRequest request;
  request.since = since;
  request.until = until;
  request.every = every;
  request.utc = true;
  UsageReport report;
  std::string error;
  EXPECT_TRUE(buildUsageReport(folder, fixture::storeName(), request, report, error)) << error;
  return report.steps;
}

// The spans the totals keep against the report's steps over the same time: the report's
// first step begins with the log, and its last ends at `now` (the totals' current hour
// or day runs on, and has nothing known yet when `now` is its first second).
void expectSameSpans(std::vector<SpanFigures> totals, std::vector<SpanFigures> report,
                     std::int64_t now, const std::string& name) {
  for (std::vector<SpanFigures>* spans : {&totals, &report}) {
    if (!spans->empty() && spans->back().start == now) spans->pop_back();
  }
  ASSERT_EQ(totals.size(), report.size()) << name;
  for (std::size_t i = 0; i < totals.size(); ++i) {
    const SpanFigures& a = totals[i];
    const SpanFigures& b = report[i];
    const std::string which = name + ", span " + std::to_string(i);
    EXPECT_EQ(std::min(a.end, now), std::min(b.end, now)) << which;
    EXPECT_EQ(a.knownSeconds, b.knownSeconds) << which;
    EXPECT_EQ(a.peak, b.peak) << which;
    EXPECT_EQ(a.tokenSeconds, b.tokenSeconds) << which;
    EXPECT_EQ(a.fullSeconds, b.fullSeconds) << which;
    EXPECT_EQ(a.refused, b.refused) << which;
  }
}

TEST(UsageTotals, TheSameLinesGiveTheReportsHoursAndDays) {
  const std::int64_t monday = fixture::monday;
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::int64_t now;
  } const cases[] = {
      {"the morning", inTimeOrder(fixture::mondayLines()), at(12, 0)},
      {"the morning with a seat policy", inTimeOrder(fixture::policyMondayLines()), at(12, 30)},
      {"the morning seen two days later", inTimeOrder(fixture::mondayLines()), at(12, 0) + 2 * day},
      {"a night across midnight, the pool full",
       {startAt(monday - 3600, 2), grantAt(monday - 1800, "A"), grantAt(monday - 60, "B"),
        refusalAt(monday - 30, "pool_full", 4), refusalAt(monday + 30, "app_version", 2),
        endAt(monday + 1200, "A", monday - 1800), refusalAt(monday + 1300, "quota", 1)},
       monday + 7200},
      {"a history longer than the days kept",
       {startAt(monday - 40 * day, 5), grantAt(monday - 40 * day + 60, "OLD"),
        grantAt(monday - 35 * day, "A"), endAt(monday - 20 * day, "A", monday - 35 * day),
        refusalAt(monday - 31 * day, "pool_full", 7), refusalAt(monday - 29 * day, "policy", 3),
        // A restart: OLD still held, C run out while the server was down, B never listed.
        grantAt(monday - 12 * day, "B"), grantAt(monday - 11 * day, "C"),
        startAt(monday - 10 * day, 5,
                listed("OLD", monday - 40 * day + 60, monday + day) + "," +
                    listed("C", monday - 11 * day, monday - 10 * day - 3600)),
        grantAt(monday - 2 * 3600, "D"), refusalAt(monday - 600, "pool_full", 1)},
       monday + 3600},
  };
  for (const Case& c : cases) {
    TempStateDirectory folder;
    fixture::writeUsageFile(folder.path(), UsageLogReader::currentFileName(fixture::storeName()),
                            c.lines);
    UsageTotals totals(true);
    feed(totals, c.lines);
    const UsageOverview overview = totals.overview(c.now);
    ASSERT_TRUE(overview.known) << c.name;
    EXPECT_LE(overview.hours.size(), static_cast<std::size_t>(UsageTotals::hoursKept + 1))
        << c.name;
    EXPECT_LE(overview.days.size(), static_cast<std::size_t>(UsageTotals::daysKept + 1))
        << c.name;
    const ReportCalendar utc(true);
    expectSameSpans(overview.hours,
                    reportSteps(folder.path(), utc.hourStart(c.now) - 24 * 3600, c.now,
                                ReportEvery::hour),
                    c.now, std::string(c.name) + ", hours");
    expectSameSpans(overview.days,
                    reportSteps(folder.path(), utc.dayStart(c.now - 30 * day), c.now,
                                ReportEvery::day),
                    c.now, std::string(c.name) + ", days");
  }
}

// The one place the totals part from the report (see usage_totals.h): an end noticed
// late, its time before the line read just before it, counts from when it is read.
TEST(UsageTotals, ALineThatStepsBackCountsWhenItIsRead) {
  UsageTotals totals(true);
  feed(totals, {startAt(at(8, 0), 3), grantAt(at(8, 10), "A"), grantAt(at(8, 20), "B"),
                endAt(at(8, 50), "B", at(8, 20)), endAt(at(8, 30), "A", at(8, 10))});
  const UsageOverview overview = totals.overview(at(9, 0));
  EXPECT_EQ(overview.inUse, 0);
  ASSERT_EQ(overview.hours.size(), 2u);
  // A from 08:10 to 08:50, when its end was read; B from 08:20 to 08:50.
  EXPECT_EQ(overview.hours[0].tokenSeconds, 40 * 60 + 30 * 60);
  EXPECT_EQ(overview.hours[0].peak, 2);
  EXPECT_EQ(overview.hours[1].knownSeconds, 0);
}

TEST(UsageTotals, TodaysRefusalsBeginAtMidnight) {
  const std::int64_t monday = fixture::monday;
  UsageTotals totals(true);
  feed(totals, {startAt(monday - 3600, 2), refusalAt(monday - 30, "pool_full", 2),
                refusalAt(monday, "policy", 3), refusalAt(monday + 3600, "quota", 4)});
  using Counts = std::array<std::int64_t, refusalReasons>;
  Counts yesterday{};
  yesterday[refusedPoolFull] = 2;
  Counts today{};
  today[refusedPolicy] = 3;
  today[refusedOther] = 4;
  Counts tomorrow{};
  struct Case {
    const char* name;
    std::int64_t now;
    Counts refused;
  } const cases[] = {
      {"the last second of the day before", monday - 1, yesterday},
      {"the day after midnight", monday + 7200, today},
      {"the next day", monday + day, tomorrow},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(totals.overview(c.now).refusedToday, c.refused) << c.name;
  }
}

TEST(UsageTotals, AStartFromTheFilesOnDiskFollowsOnAsIfFedLineByLine) {
  const std::int64_t monday = fixture::monday;
  // The file .1, then the file being written, which begins with the leases held.
  const std::vector<std::string> older = {startAt(monday, 3), grantAt(monday + 600, "A"),
                                          grantAt(monday + 900, "B"),
                                          refusalAt(monday + 1000, "pool_full", 5)};
  const std::vector<std::string> current = {
      lineAt(monday + 1200, "\"event\":\"leases\",\"pool\":4,\"leases\":[" +
                                listed("A", monday + 600, monday + 9000) + "," +
                                listed("B", monday + 900, monday + 9000) + "]"),
      endAt(monday + 1500, "A", monday + 600)};
  const std::vector<std::string> later = {grantAt(monday + 2000, "C"),
                                          refusalAt(monday + 2100, "app_version", 1),
                                          endAt(monday + 2400, "B", monday + 900)};
  TempStateDirectory folder;
  fixture::writeUsageFile(folder.path(), UsageLogReader::rotatedFileName(fixture::storeName(), 1),
                          older);
  fixture::writeUsageFile(folder.path(), UsageLogReader::currentFileName(fixture::storeName()),
                          current);

  UsageTotals loaded(true);
  std::string error;
  ASSERT_TRUE(loaded.load({folder.path(), fixture::storeName(), ""}, monday + 1800, error))
      << error;
  feed(loaded, later);
  EXPECT_FALSE(loaded.add("{\"time\":\"2026-11-30T09:")) << "a torn line is not counted";

  std::vector<std::string> all = older;
  all.insert(all.end(), current.begin(), current.end());
  all.insert(all.end(), later.begin(), later.end());
  UsageTotals fed(true);
  feed(fed, all);
  const UsageOverview expected = fed.overview(monday + 3600);
  const UsageOverview overview = loaded.overview(monday + 3600);
  EXPECT_EQ(overview.inUse, 1);
  EXPECT_EQ(overview.pool, 4);
  EXPECT_EQ(overview.inUse, expected.inUse);
  EXPECT_EQ(overview.refusedToday, expected.refusedToday);
  expectSameSpans(overview.hours, expected.hours, monday + 3600, "hours");
  expectSameSpans(overview.days, expected.days, monday + 3600, "days");

  UsageTotals none(true);
  TempStateDirectory empty;
  EXPECT_FALSE(none.load({empty.path(), fixture::storeName(), ""}, monday, error));
  EXPECT_NE(error.find("no usage log"), std::string::npos) << error;
  EXPECT_FALSE(none.overview(monday).known);
}

}  // namespace
}  // namespace vorn::report
