// The usage report's figures: a small log of one morning against a table worked out by
// hand, the range's edges, the files read (rotated, cut, damaged, seen twice), and the
// logs of several servers merged. (A simulated fortnight of a busy site is checked
// against the leases the simulation made in tools/vornctl/usage_report_simulation_test.cpp,
// beside the simulation.)
#include "report/usage_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <sstream>

#include "tests/support/temp_state.h"
#include "report/usage_files.h"
#include "tests/support/usage_fixture.h"
#include "report/usage_line.h"

namespace vorn::report {
namespace {

using fixture::at;

ReportRequest utcRange(std::int64_t since, std::int64_t until,
                       ReportEvery every = ReportEvery::hour, ReportBy by = ReportBy::login) {
  ReportRequest request;
  request.since = since;
  request.until = until;
  request.every = every;
  request.by = by;
  request.utc = true;
  return request;
}

UsageReport reportOf(const std::string& folder, const ReportRequest& request) {
  UsageReport report;
  std::string error;
  EXPECT_TRUE(buildUsageReport(folder, fixture::storeName(), request, report, error)) << error;
  return report;
}

// Every figure of a report but the list of files, one to a line: what two reads of one
// history must share.
std::string figuresOf(const UsageReport& report) {
  std::ostringstream out;
  out << "known " << report.known << " from " << report.knownFrom << "\npeak " << report.peak
      << " at " << report.peakAt << " for " << report.peakSeconds << "\naverage "
      << report.average << "\nat end " << report.inUseAtEnd << "\ngrants " << report.grants
      << '\n';
  for (const UsageReport::PoolPeriod& period : report.pool) {
    out << "pool " << period.from << "-" << period.to << ": " << period.pool << '\n';
  }
  const auto spans = [&](const char* name, const std::vector<SpanFigures>& all) {
    for (const SpanFigures& span : all) {
      out << name << ' ' << span.start << "-" << span.end << ": known " << span.knownSeconds
          << " peak " << span.peak << " token-seconds " << span.tokenSeconds << " full "
          << span.fullSeconds << " refused";
      for (const std::int64_t count : span.refused) out << ' ' << count;
      out << '\n';
    }
  };
  spans("step", report.steps);
  spans("column", report.chart);
  for (const UsageReport::KeyFigures& key : report.byKey) {
    out << "key " << key.key << ": " << key.grants << ' ' << key.heldSeconds << ' '
        << key.refusals << '\n';
  }
  using Counts = std::vector<std::pair<std::string, std::int64_t>>;
  for (const Counts* counts : {&report.refusals, &report.refusedVersions, &report.refusedRules}) {
    for (const auto& [name, count] : *counts) out << "refused " << name << ": " << count << '\n';
  }
  for (const UsageReport::Interval& interval : report.fullIntervals) {
    out << "full " << interval.from << "-" << interval.to << '\n';
  }
  for (const std::string& note : report.notes) out << "note " << note << '\n';
  return out.str();
}

std::string currentFile() { return UsageLogReader::currentFileName(fixture::storeName()); }
std::string rotatedFile(int number) {
  return UsageLogReader::rotatedFileName(fixture::storeName(), number);
}

bool hasNote(const UsageReport& report, const std::string& part) {
  return std::any_of(report.notes.begin(), report.notes.end(),
                     [&](const std::string& note) { return note.find(part) != std::string::npos; });
}

std::string notesOf(const UsageReport& report) {
  std::string all;
  for (const std::string& note : report.notes) all += note + "\n";
  return all;
}

// The morning, worked out by hand (times of 2026-11-30, UTC):
//   08:00-08:30  A                 1      (X, listed, had run out at 07:59)
//   08:30-09:00  A B               2
//   09:00-09:15  A B C             3      pool 3: full; 30 refused at 09:10
//   09:15-09:45  B C               2      B replaced by B' at 09:20
//   09:45-10:20  B' C D            3      full until 10:00, when the pool grows to 5
//   10:20-10:30  B' D              2      C ran out at 10:20, written after 10:30
//   10:30-11:30  B'                1      D released; restart at 11:00-11:05
//   11:30-12:00  B' E              2
// Token-seconds 26400 over 14400 s; 3 in use for 900 + 2100 s.
TEST(ReportFigures, TheMorningMatchesTheTableWorkedOutByHand) {
  TempStateDirectory dir;
  fixture::writeUsageFile(dir.path(), currentFile(), fixture::mondayLines());
  const UsageReport report = reportOf(dir.path(), utcRange(at(8, 0), at(12, 0)));

  EXPECT_TRUE(report.known);
  EXPECT_EQ(report.knownFrom, at(8, 0));
  EXPECT_EQ(report.peak, 3);
  EXPECT_EQ(report.peakAt, at(9, 0));
  EXPECT_EQ(report.peakSeconds, 3000);
  EXPECT_DOUBLE_EQ(report.average, 26400.0 / 14400.0);
  EXPECT_EQ(report.inUseAtEnd, 2);
  EXPECT_EQ(report.grants, 5);
  ASSERT_EQ(report.pool.size(), 2u);
  EXPECT_EQ(report.pool[0].from, at(8, 0));
  EXPECT_EQ(report.pool[0].pool, 3);
  EXPECT_EQ(report.pool[1].from, at(10, 0));
  EXPECT_EQ(report.pool[1].to, at(12, 0));
  EXPECT_EQ(report.pool[1].pool, 5);
  ASSERT_EQ(report.fullIntervals.size(), 2u);
  EXPECT_EQ(report.fullIntervals[0].from, at(9, 0));
  EXPECT_EQ(report.fullIntervals[0].to, at(9, 15));
  EXPECT_EQ(report.fullIntervals[1].from, at(9, 45));
  EXPECT_EQ(report.fullIntervals[1].to, at(10, 0));
  using Counts = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(report.refusals, (Counts{{"pool_full", 30}, {"app_version", 2}}));
  EXPECT_EQ(report.refusedVersions, (Counts{{"5.0", 2}}));
  EXPECT_TRUE(report.notes.empty()) << notesOf(report);

  struct Step {
    std::int64_t start;
    std::int64_t peak;
    std::int64_t tokenSeconds;
    std::int64_t fullSeconds;
    std::int64_t refusedFull;
    std::int64_t refusedVersion;
  } const steps[] = {
      {at(8, 0), 2, 5400, 0, 0, 0},
      {at(9, 0), 3, 9000, 1800, 30, 0},
      {at(10, 0), 3, 6600, 0, 0, 2},
      {at(11, 0), 2, 5400, 0, 0, 0},
  };
  ASSERT_EQ(report.steps.size(), std::size(steps));
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const SpanFigures& got = report.steps[i];
    EXPECT_EQ(got.start, steps[i].start) << "hour " << i;
    EXPECT_EQ(got.end, steps[i].start + 3600) << "hour " << i;
    EXPECT_EQ(got.knownSeconds, 3600) << "hour " << i;
    EXPECT_EQ(got.peak, steps[i].peak) << "hour " << i;
    EXPECT_EQ(got.tokenSeconds, steps[i].tokenSeconds) << "hour " << i;
    EXPECT_EQ(got.fullSeconds, steps[i].fullSeconds) << "hour " << i;
    EXPECT_EQ(got.refused[refusedPoolFull], steps[i].refusedFull) << "hour " << i;
    EXPECT_EQ(got.refused[refusedAppVersion], steps[i].refusedVersion) << "hour " << i;
  }

  struct Key {
    const char* login;
    std::int64_t grants;
    std::int64_t heldSeconds;
    std::int64_t refusals;
  } const keys[] = {
      {"bob", 2, 3000 + 9600, 0},  // B 08:30-09:20, B' 09:20-12:00
      {"ann", 1, 4500 + 1800, 0},  // A 08:00-09:15 (granted before the log), E 11:30-12:00
      {"cy", 1, 4800, 0},          // C 09:00-10:20
      {"dan", 1, 2700, 30},        // D 09:45-10:30, turned away at 09:10
      {"eve", 0, 0, 2},            // an old version, turned away
  };
  ASSERT_EQ(report.byKey.size(), std::size(keys));
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    EXPECT_EQ(report.byKey[i].key, keys[i].login) << "row " << i;
    EXPECT_EQ(report.byKey[i].grants, keys[i].grants) << keys[i].login;
    EXPECT_EQ(report.byKey[i].heldSeconds, keys[i].heldSeconds) << keys[i].login;
    EXPECT_EQ(report.byKey[i].refusals, keys[i].refusals) << keys[i].login;
  }
}

// The server folds the refusals of clients past its limit for a minute into one line
// per reason that names no client: they count in the totals, per step and by reason,
// and under no login or version.
TEST(ReportFigures, RefusalsOfOtherClientsCountInTheTotalsOnly) {
  const std::string others =
      "{\"time\":\"2026-11-30T09:11:00Z\",\"event\":\"refusal\",\"reason\":\"pool_full\","
      "\"count\":500,\"first\":\"2026-11-30T09:11:00Z\",\"last\":\"2026-11-30T09:11:59Z\","
      "\"otherClients\":true}";
  UsageLine line;
  ASSERT_TRUE(readUsageLine(others, line));
  EXPECT_TRUE(line.otherClients);
  EXPECT_EQ(line.count, 500);
  ASSERT_TRUE(readUsageLine(fixture::mondayLines()[3], line));
  EXPECT_FALSE(line.otherClients) << "kept from the line before";
  EXPECT_FALSE(readUsageLine(
      "{\"time\":\"2026-11-30T09:11:00Z\",\"event\":\"refusal\",\"reason\":\"pool_full\","
      "\"otherClients\":\"yes\"}",
      line));

  std::vector<std::string> lines = fixture::mondayLines();
  lines.insert(lines.begin() + 4, others);
  TempStateDirectory dir;
  fixture::writeUsageFile(dir.path(), currentFile(), lines);
  const UsageReport report = reportOf(dir.path(), utcRange(at(8, 0), at(12, 0)));
  using Counts = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(report.refusals, (Counts{{"pool_full", 530}, {"app_version", 2}}));
  EXPECT_EQ(report.refusedVersions, (Counts{{"5.0", 2}}));
  ASSERT_EQ(report.steps.size(), 4u);
  EXPECT_EQ(report.steps[1].refused[refusedPoolFull], 530);
  EXPECT_EQ(report.byKey.size(), 5u) << "no row for the clients not named";
  for (const auto& row : report.byKey) EXPECT_NE(row.key, "") << row.refusals;
  EXPECT_TRUE(report.notes.empty()) << notesOf(report);
}

// A seat policy's refusals are a reason of their own, and are counted by rule too: the
// other clients' the server folded by rule among them, those of a line that names no
// rule under "". A reason this vornctl does not know is counted as "other". The figures
// of the morning without them stay as they were.
TEST(ReportFigures, PolicyRefusalsCountByReasonAndByRule) {
  UsageLine line;
  ASSERT_TRUE(readUsageLine(fixture::policyMondayLines()[5], line));
  EXPECT_EQ(line.reason, "policy");
  EXPECT_EQ(line.rule, fixture::excludeRule);
  ASSERT_TRUE(readUsageLine(fixture::mondayLines()[3], line));
  EXPECT_EQ(line.rule, "") << "kept from the line before";
  EXPECT_FALSE(readUsageLine(
      "{\"time\":\"2026-11-30T09:11:00Z\",\"event\":\"refusal\",\"reason\":\"policy\",\"rule\":6}",
      line));

  TempStateDirectory dir;
  fixture::writeUsageFile(dir.path(), currentFile(), fixture::policyMondayLines());
  const UsageReport report = reportOf(dir.path(), utcRange(at(8, 0), at(12, 0)));
  using Counts = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(report.refusals,
            (Counts{{"policy", 112}, {"pool_full", 30}, {"quota", 3}, {"app_version", 2}}));
  EXPECT_EQ(report.refusedRules,
            (Counts{{fixture::labRule, 106}, {"", 5}, {fixture::excludeRule, 1}}));
  EXPECT_EQ(report.refusedVersions, (Counts{{"5.0", 2}}));
  struct Step {
    std::int64_t poolFull;
    std::int64_t appVersion;
    std::int64_t policy;
    std::int64_t other;
  } const steps[] = {{0, 0, 0, 0}, {30, 0, 105, 0}, {0, 2, 7, 0}, {0, 0, 0, 3}};
  ASSERT_EQ(report.steps.size(), std::size(steps));
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(report.steps[i].refused[refusedPoolFull], steps[i].poolFull) << "hour " << i;
    EXPECT_EQ(report.steps[i].refused[refusedAppVersion], steps[i].appVersion) << "hour " << i;
    EXPECT_EQ(report.steps[i].refused[refusedPolicy], steps[i].policy) << "hour " << i;
    EXPECT_EQ(report.steps[i].refused[refusedOther], steps[i].other) << "hour " << i;
  }
  // --by counts a client's refusals whatever their reason; the other clients' under none.
  const auto refusedOf = [](const UsageReport& report, const std::string& key) -> std::int64_t {
    for (const auto& figures : report.byKey) {
      if (figures.key == key) return figures.refusals;
    }
    return -1;
  };
  for (const auto& [key, refused] : std::map<std::string, std::int64_t>{
           {"dan", 32}, {"fay", 4}, {"mal lory", 1}, {"gus", 3}, {"eve", 2}, {"", -1}}) {
    EXPECT_EQ(refusedOf(report, key), refused) << key;
  }
  const UsageReport byComputer =
      reportOf(dir.path(), utcRange(at(8, 0), at(12, 0), ReportEvery::day, ReportBy::computer));
  EXPECT_EQ(refusedOf(byComputer, "PC4"), 32);
  EXPECT_EQ(refusedOf(byComputer, "PC6"), 4);

  // Everything else as in the morning without a policy.
  TempStateDirectory without;
  fixture::writeUsageFile(without.path(), currentFile(), fixture::mondayLines());
  UsageReport plain = reportOf(without.path(), utcRange(at(8, 0), at(12, 0)));
  UsageReport stripped = report;
  for (UsageReport* each : {&plain, &stripped}) {
    each->files.clear();
    each->refusals.clear();
    each->refusedRules.clear();
    each->byKey.clear();
    for (SpanFigures& step : each->steps) step.refused = {};
    for (SpanFigures& column : each->chart) column.refused = {};
  }
  EXPECT_EQ(figuresOf(stripped), figuresOf(plain));
  EXPECT_TRUE(report.notes.empty()) << notesOf(report);
}

TEST(ReportFigures, TheRangeCutsEveryFigureAtItsEdges) {
  TempStateDirectory dir;
  fixture::writeUsageFile(dir.path(), currentFile(), fixture::mondayLines());
  struct Case {
    const char* name;
    std::int64_t since;
    std::int64_t until;
    ReportEvery every;
    std::int64_t knownFrom;
    std::int64_t peak;
    std::int64_t peakAt;
    std::int64_t tokenSeconds;
    std::int64_t grants;
    std::int64_t refused;
    std::size_t fullIntervals;
    std::int64_t bobSeconds;
    std::size_t steps;
    bool beforeTheLog;
  } const cases[] = {
      {"half an hour inside", at(9, 30), at(10, 0), ReportEvery::hour, at(9, 30), 3, at(9, 45),
       900 * 2 + 900 * 3, 1, 0, 1, 1800, 1, false},
      {"up to the first full moment, which is outside", at(8, 0), at(9, 0), ReportEvery::hour,
       at(8, 0), 2, at(8, 30), 5400, 1, 0, 0, 1800, 1, false},
      {"from before the log's first line", at(7, 0), at(9, 0), ReportEvery::hour, at(8, 0), 2,
       at(8, 30), 5400, 1, 0, 0, 1800, 1, true},
      {"after its last line the leases still held count", at(13, 0), at(14, 0),
       ReportEvery::hour, at(13, 0), 2, at(13, 0), 7200, 0, 0, 0, 3600, 1, false},
      {"the whole day, by day", fixture::monday, fixture::monday + 86400, ReportEvery::day,
       at(8, 0), 3, at(9, 0), 26400 + 12 * 3600 * 2, 5, 32, 2, 3000 + 9600 + 12 * 3600, 1, true},
      {"the whole day, by hour", fixture::monday, fixture::monday + 86400, ReportEvery::hour,
       at(8, 0), 3, at(9, 0), 26400 + 12 * 3600 * 2, 5, 32, 2, 3000 + 9600 + 12 * 3600, 16, true},
      {"not on whole hours", at(9, 50), at(11, 10), ReportEvery::hour, at(9, 50), 3, at(9, 50),
       600 * 3 + 1200 * 3 + 600 * 2 + 2400 * 1, 0, 2, 1, 4800, 3, false},
  };
  for (const Case& c : cases) {
    const UsageReport report =
        reportOf(dir.path(), utcRange(c.since, c.until, c.every, ReportBy::login));
    EXPECT_EQ(report.knownFrom, c.knownFrom) << c.name;
    EXPECT_EQ(report.peak, c.peak) << c.name;
    EXPECT_EQ(report.peakAt, c.peakAt) << c.name;
    EXPECT_NEAR(report.average * static_cast<double>(c.until - c.knownFrom),
                static_cast<double>(c.tokenSeconds), 1e-6)
        << c.name;
    EXPECT_EQ(report.grants, c.grants) << c.name;
    std::int64_t refused = 0;
    for (const auto& reason : report.refusals) refused += reason.second;
    EXPECT_EQ(refused, c.refused) << c.name;
    EXPECT_EQ(report.fullIntervals.size(), c.fullIntervals) << c.name;
    const auto bob = std::find_if(report.byKey.begin(), report.byKey.end(),
                                  [](const UsageReport::KeyFigures& key) { return key.key == "bob"; });
    ASSERT_NE(bob, report.byKey.end()) << c.name;
    EXPECT_EQ(bob->heldSeconds, c.bobSeconds) << c.name;
    ASSERT_EQ(report.steps.size(), c.steps) << c.name;
    EXPECT_EQ(report.steps.front().start, c.knownFrom) << c.name;
    EXPECT_EQ(report.steps.back().end, c.until) << c.name;
    std::int64_t stepSeconds = 0;
    for (const SpanFigures& step : report.steps) stepSeconds += step.tokenSeconds;
    EXPECT_EQ(stepSeconds, c.tokenSeconds) << c.name << ": the steps add up to the whole";
    EXPECT_EQ(hasNote(report, "begins at 2026-11-30 08:00:00"), c.beforeTheLog)
        << c.name << "\n" << notesOf(report);
  }
}

TEST(ReportFigures, WithoutByThereIsNoTableOfKeys) {
  TempStateDirectory dir;
  fixture::writeUsageFile(dir.path(), currentFile(), fixture::mondayLines());
  const UsageReport report =
      reportOf(dir.path(), utcRange(at(8, 0), at(12, 0), ReportEvery::hour, ReportBy::none));
  EXPECT_TRUE(report.byKey.empty());
  EXPECT_EQ(report.peak, 3);
}

TEST(ReportFigures, AdministratorActionsAreListedInTheRangeAndCountNothing) {
  TempStateDirectory dir;
  std::vector<std::string> lines = fixture::mondayLines();
  const auto admin = [](const char* time, const char* by, const char* action, const char* detail) {
    return std::string("{\"time\":\"2026-11-30T") + time + "Z\",\"event\":\"admin\",\"by\":\"" + by +
           "\",\"from\":\"10.0.0.9\",\"action\":\"" + action + "\",\"detail\":\"" + detail + "\"}";
  };
  lines.insert(lines.begin() + 1, admin("07:59:00", "adam", "sign-in", "admin"));
  lines.insert(lines.begin() + 2, admin("09:00:00", "olga", "release", "A1B2C3D4"));
  lines.push_back(admin("10:30:00", "adam", "set", "pool 9"));
  fixture::writeUsageFile(dir.path(), currentFile(), lines);
  const UsageReport withActions = reportOf(dir.path(), utcRange(at(8, 0), at(12, 0)));
  ASSERT_EQ(withActions.adminActions.size(), 2u) << "the sign-in before the range is not listed";
  EXPECT_EQ(withActions.adminActions[0].by, "olga");
  EXPECT_EQ(withActions.adminActions[0].action, "release");
  EXPECT_EQ(withActions.adminActions[0].detail, "A1B2C3D4");
  EXPECT_EQ(withActions.adminActions[1].detail, "pool 9");
  for (const std::string& note : withActions.notes) {
    EXPECT_EQ(note.find("does not know"), std::string::npos) << note;
  }

  TempStateDirectory plain;
  fixture::writeUsageFile(plain.path(), currentFile(), fixture::mondayLines());
  EXPECT_EQ(figuresOf(withActions), figuresOf(reportOf(plain.path(), utcRange(at(8, 0), at(12, 0)))))
      << "an action changes no figure";
}

TEST(ReportFigures, ByComputerAndByTokenCountTheSameLeases) {
  TempStateDirectory dir;
  fixture::writeUsageFile(dir.path(), currentFile(), fixture::mondayLines());
  const auto row = [](const UsageReport& report, const std::string& key) {
    for (const auto& figures : report.byKey) {
      if (figures.key == key) return figures;
    }
    return UsageReport::KeyFigures{};
  };
  const UsageReport byComputer =
      reportOf(dir.path(), utcRange(at(8, 0), at(12, 0), ReportEvery::day, ReportBy::computer));
  EXPECT_EQ(row(byComputer, "PC1").heldSeconds, 4500 + 1800);  // ann's A and E
  EXPECT_EQ(row(byComputer, "PC1").grants, 1);
  EXPECT_EQ(row(byComputer, "PC4").refusals, 30);
  const UsageReport byToken =
      reportOf(dir.path(), utcRange(at(8, 0), at(12, 0), ReportEvery::day, ReportBy::token));
  EXPECT_EQ(row(byToken, "B").heldSeconds, 3000 + 9600);  // one identifier, two leases
  EXPECT_EQ(row(byToken, "B").grants, 2);
  EXPECT_EQ(row(byToken, "E9").refusals, 2);
}

// The morning in three files, as rotations would have cut it; each begins with the
// leases held then.
void writeRotatedMorning(const std::string& folder, const std::string& middleName,
                         const std::string& oldestName) {
  const std::vector<std::string> lines = fixture::mondayLines();
  const auto lease = [](const char* token, const char* login, const char* computer,
                        const char* granted, const char* expires) {
    return std::string("{\"token\":\"") + token + "\",\"login\":\"" + login +
           "\",\"computer\":\"" + computer + "\",\"appVersion\":\"7.1\",\"ip\":\"10.0.0.7\"," +
           "\"granted\":\"2026-11-30T" + granted + "Z\",\"expires\":\"2026-11-30T" + expires +
           "Z\"}";
  };
  fixture::writeUsageFile(folder, oldestName, {lines.begin(), lines.begin() + 5});
  std::vector<std::string> middle = {
      "{\"time\":\"2026-11-30T09:15:00Z\",\"event\":\"leases\",\"pool\":3,\"leases\":[" +
      lease("B", "bob", "PC2", "08:30:00", "09:30:00") + "," +
      lease("C", "cy", "PC3", "09:00:00", "09:30:00") + "]}"};
  middle.insert(middle.end(), lines.begin() + 5, lines.begin() + 10);
  fixture::writeUsageFile(folder, middleName, middle);
  std::vector<std::string> newest = {
      "{\"time\":\"2026-11-30T10:05:00Z\",\"event\":\"leases\",\"pool\":5,\"leases\":[" +
      lease("B", "bob", "PC2", "09:20:00", "10:20:00") + "," +
      lease("C", "cy", "PC3", "09:00:00", "10:20:00") + "," +
      lease("D", "dan", "PC4", "09:45:00", "10:20:00") + "]}"};
  newest.insert(newest.end(), lines.begin() + 10, lines.end());
  fixture::writeUsageFile(folder, currentFile(), newest);
}

TEST(ReportFiles, RotatedFilesAreReadOldestFirstByNumber) {
  TempStateDirectory whole;
  fixture::writeUsageFile(whole.path(), currentFile(), fixture::mondayLines());
  TempStateDirectory rotated;
  // .10 is older than .2: the numbers are compared, not the names.
  writeRotatedMorning(rotated.path(), rotatedFile(2), rotatedFile(10));

  const ReportRequest morning = utcRange(at(8, 0), at(12, 0));
  const UsageReport fromRotated = reportOf(rotated.path(), morning);
  EXPECT_EQ(fromRotated.files,
            (std::vector<std::string>{rotated.path() + "/" + rotatedFile(10),
                                      rotated.path() + "/" + rotatedFile(2),
                                      rotated.path() + "/" + currentFile()}));
  EXPECT_EQ(figuresOf(fromRotated), figuresOf(reportOf(whole.path(), morning)));
}

TEST(ReportFiles, OnlyTheFilesFromTheNewestOneBeginningBeforeTheRangeAreRead) {
  TempStateDirectory whole;
  fixture::writeUsageFile(whole.path(), currentFile(), fixture::mondayLines());
  TempStateDirectory rotated;
  writeRotatedMorning(rotated.path(), rotatedFile(1), rotatedFile(2));
  struct Case {
    std::int64_t since;
    std::size_t files;
  } const cases[] = {{at(8, 0), 3},  {at(9, 15), 3}, {at(9, 16), 2},
                     {at(10, 5), 2}, {at(10, 6), 1}, {at(11, 0), 1}};
  for (const Case& c : cases) {
    const ReportRequest request = utcRange(c.since, at(12, 0));
    const UsageReport fromRotated = reportOf(rotated.path(), request);
    EXPECT_EQ(fromRotated.files.size(), c.files) << "since " << c.since - fixture::monday;
    EXPECT_EQ(figuresOf(fromRotated), figuresOf(reportOf(whole.path(), request)))
        << "since " << c.since - fixture::monday;
  }
}

TEST(ReportFiles, OneFileSeenUnderTwoNamesIsReadOnce) {
  // A rotation between the openings of the files shows the newest under its old name
  // and its new one.
  TempStateDirectory whole;
  fixture::writeUsageFile(whole.path(), currentFile(), fixture::mondayLines());
  TempStateDirectory twice;
  fixture::writeUsageFile(twice.path(), currentFile(), fixture::mondayLines());
  fixture::writeUsageFile(twice.path(), rotatedFile(1), fixture::mondayLines());
  const ReportRequest morning = utcRange(at(8, 0), at(12, 0));
  const UsageReport report = reportOf(twice.path(), morning);
  EXPECT_EQ(report.files.size(), 1u);
  EXPECT_EQ(figuresOf(report), figuresOf(reportOf(whole.path(), morning)));
}

TEST(ReportFiles, DamagedLinesAreSkippedWithANote) {
  const std::vector<std::string> lines = fixture::mondayLines();
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string tail;
    const char* note;
  };
  std::vector<std::string> withGarbage = lines;
  withGarbage.insert(withGarbage.begin() + 3, "this is not JSON");
  withGarbage.insert(withGarbage.begin() + 5, "{\"time\":\"2026-11-30T09:12:00Z\"}");
  withGarbage.insert(withGarbage.begin() + 6, std::string("\0\0\0", 3));
  std::vector<std::string> continued = lines;
  // A crash cut a line short and the server's next start wrote on after it.
  continued[13] = "{\"time\":\"2026-11-30T11:00:30Z\",\"event\":\"gra" + continued[13];
  std::vector<std::string> crashed = lines;
  // The server's next start begins on a line of its own after a crash cut one short.
  crashed.insert(crashed.begin() + 13, "{\"time\":\"2026-11-30T11:00:30Z\",\"event\":\"gra");
  std::vector<std::string> withBlank = lines;
  withBlank.insert(withBlank.begin() + 2, "");
  const Case cases[] = {
      {"a last line cut short", lines,
       "{\"time\":\"2026-11-30T11:40:00Z\",\"event\":\"grant\",\"token\":\"F\"",
       "A line cut short (by a crash, or being written now) was skipped: "},
      {"a last line of zero bytes", lines, std::string(40, '\0'), "line 16."},
      {"lines that are not usage lines", withGarbage, "",
       "3 lines are not valid usage lines and were skipped (the first: "},
      {"a cut line continued by the next", continued, "", "line 14."},
      {"a cut line before the next start", crashed, "", "line 14."},
      {"a blank line", withBlank, "", ""},
  };
  TempStateDirectory whole;
  fixture::writeUsageFile(whole.path(), currentFile(), lines);
  const ReportRequest morning = utcRange(at(8, 0), at(12, 0));
  const std::string expected = figuresOf(reportOf(whole.path(), morning));
  for (const Case& c : cases) {
    TempStateDirectory dir;
    fixture::writeUsageFile(dir.path(), currentFile(), c.lines, c.tail);
    UsageReport report = reportOf(dir.path(), morning);
    EXPECT_TRUE(*c.note == '\0' ? report.notes.empty() : hasNote(report, c.note))
        << c.name << "\n" << notesOf(report);
    report.notes.clear();
    EXPECT_EQ(figuresOf(report), expected) << c.name;
  }
}

TEST(ReportFiles, WithoutALogThereIsNoReport) {
  TempStateDirectory dir;
  fixture::writeUsageFile(dir.path(), fixture::storeName() + ".usage.x.jsonl", fixture::mondayLines());
  fixture::writeUsageFile(dir.path(), "other.usage.jsonl", fixture::mondayLines());
  UsageReport report;
  std::string error;
  EXPECT_FALSE(buildUsageReport(dir.path(), fixture::storeName(), utcRange(at(8, 0), at(12, 0)),
                                report, error));
  EXPECT_EQ(error, "no usage log: " + dir.path() + "/" + currentFile() + " does not exist");
}

TEST(ReportFiles, AnEmptyLogSaysSo) {
  TempStateDirectory dir;
  fixture::writeUsageFile(dir.path(), currentFile(), {});
  const UsageReport report = reportOf(dir.path(), utcRange(at(8, 0), at(12, 0)));
  EXPECT_FALSE(report.known);
  EXPECT_TRUE(hasNote(report, "The usage log holds no lines.")) << notesOf(report);
}

ReportRequest plainMorning() {
  return utcRange(at(8, 0), at(12, 0), ReportEvery::hour, ReportBy::none);
}

// The report over the logs in `folders`, merged.
UsageReport mergedReportOf(const std::vector<std::string>& folders, const ReportRequest& request) {
  std::vector<UsageLogLocation> logs;
  for (const std::string& folder : folders) logs.push_back({folder, fixture::storeName(), ""});
  UsageReport report;
  std::string error;
  EXPECT_TRUE(buildUsageReport(logs, request, report, error)) << error;
  return report;
}

// The morning as two servers of one shared pool log it: each event in the log of the
// server that made it. `servers` has a letter for each of the morning's lines: 'a' or
// 'b' for the server it goes to, '*' for both (a start, or a stop, of each). `bStarts`,
// when given, is a first line of b's own: b started later than the morning's start.
void writeMorningOfTwoServers(const std::string& a, const std::string& b,
                              const std::string& servers, const std::string& bStarts = "") {
  const std::vector<std::string> lines = fixture::mondayLines();
  ASSERT_EQ(servers.size(), lines.size());
  std::vector<std::string> ofA;
  std::vector<std::string> ofB;
  if (!bStarts.empty()) ofB.push_back(bStarts);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (servers[i] != 'b') ofA.push_back(lines[i]);
    if (servers[i] != 'a') ofB.push_back(lines[i]);
  }
  fixture::writeUsageFile(a, currentFile(), ofA);
  fixture::writeUsageFile(b, currentFile(), ofB);
}

TEST(ReportMergedLogs, TwoServersLogsTellTheSameMorningAsOne) {
  TempStateDirectory whole;
  fixture::writeUsageFile(whole.path(), currentFile(), fixture::mondayLines());
  // The morning's lines: 0 start, 1-2 grants, 3 refusal, 4 end, 5-6 a replacement (one
  // server's), 7 grant, 8 pool, 9 refusal, 10-11 ends, 12 stop, 13 start, 14 grant.
  struct Case {
    const char* name;
    std::string servers;
    std::string bStarts;
  } const cases[] = {
      {"one server made every change", "*aaaaaaaaaaaaaa", ""},
      {"they took turns", "*ababaababababa", ""},
      {"both stopped and started again", "*babbaabaaba**b", ""},
      {"the second started later, with the pool as it was then", "aabaaaabaabbaaa",
       "{\"time\":\"2026-11-30T08:40:00Z\",\"event\":\"start\",\"pool\":3,\"leases\":["
       "{\"token\":\"A\",\"login\":\"ann\",\"computer\":\"PC1\",\"appVersion\":\"7.1\","
       "\"ip\":\"10.0.0.7\",\"granted\":\"2026-11-30T07:30:00Z\","
       "\"expires\":\"2026-11-30T09:30:00Z\"},"
       "{\"token\":\"B\",\"login\":\"bob\",\"computer\":\"PC2\",\"appVersion\":\"7.1\","
       "\"ip\":\"10.0.0.7\",\"granted\":\"2026-11-30T08:30:00Z\","
       "\"expires\":\"2026-11-30T09:30:00Z\"}]}"},
  };
  for (const ReportRequest& request :
       {utcRange(at(8, 0), at(12, 0)), utcRange(at(9, 30), at(11, 10), ReportEvery::hour,
                                                ReportBy::computer)}) {
    const std::string expected = figuresOf(reportOf(whole.path(), request));
    for (const Case& c : cases) {
      TempStateDirectory a;
      TempStateDirectory b;
      writeMorningOfTwoServers(a.path(), b.path(), c.servers, c.bStarts);
      EXPECT_EQ(figuresOf(mergedReportOf({a.path(), b.path()}, request)), expected) << c.name;
      EXPECT_EQ(figuresOf(mergedReportOf({b.path(), a.path()}, request)), expected)
          << c.name << ", the logs named the other way round";
    }
  }
}

// Lines of a log for the cases below, at times of the morning.
std::string startListing(const std::string& time, const std::vector<std::string>& leases) {
  std::string text = "{\"time\":\"2026-11-30T" + time +
                     "Z\",\"event\":\"start\",\"pool\":5,\"leases\":[";
  for (std::size_t i = 0; i < leases.size(); ++i) {
    text += std::string(i == 0 ? "" : ",") + "{\"token\":\"" + leases[i] +
            "\",\"login\":\"ann\",\"computer\":\"PC1\",\"appVersion\":\"7.1\","
            "\"ip\":\"10.0.0.7\",\"granted\":\"2026-11-30T08:30:00Z\","
            "\"expires\":\"2026-11-30T10:30:00Z\"}";
  }
  return text + "]}";
}
std::string returnLine(const std::string& time) {
  return "{\"time\":\"2026-11-30T" + time +
         "Z\",\"event\":\"end\",\"how\":\"returned\",\"token\":\"G\",\"login\":\"ann\","
         "\"computer\":\"PC1\",\"appVersion\":\"7.1\",\"ip\":\"10.0.0.7\","
         "\"granted\":\"2026-11-30T08:30:00Z\"}";
}

TEST(ReportMergedLogs, EachLeaseCountsOnceWhicheverServersListIt) {
  // b's start lists the pool as b read it from etcd; a's changes of the seconds before
  // may have reached the pool after that read.
  const std::string grantG = fixture::grantLine("08:30:00", "G", "ann", "PC1");
  struct Case {
    const char* name;
    std::vector<std::string> a;
    std::vector<std::string> b;
    std::int64_t peak;
    std::int64_t tokenSeconds;
    std::int64_t inUseAtEnd;
  } const cases[] = {
      {"both starts list it", {startListing("08:00:00", {"G"})}, {startListing("08:00:00", {"G"})},
       1, 14400, 1},
      {"a start lists it in the second it was granted",
       {startListing("08:00:00", {}), grantG}, {startListing("08:30:00", {"G"})}, 1, 12600, 1},
      {"a start just after its grant does not list it yet",
       {startListing("08:00:00", {}), grantG}, {startListing("08:30:08", {})}, 1, 12600, 1},
      {"a start just after its return still lists it",
       {startListing("08:00:00", {}), grantG, returnLine("09:00:00")},
       {startListing("09:00:06", {"G"})}, 1, 1800, 0},
      {"a start in the second of its return still lists it",
       {startListing("08:00:00", {}), grantG, returnLine("09:00:00")},
       {startListing("09:00:00", {"G"})}, 1, 1800, 0},
      // Its end was lost with a's last second: the start says it is gone.
      {"a start long after its grant does not list it",
       {startListing("08:00:00", {}), grantG}, {startListing("09:00:00", {})}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    TempStateDirectory a;
    TempStateDirectory b;
    fixture::writeUsageFile(a.path(), currentFile(), c.a);
    fixture::writeUsageFile(b.path(), currentFile(), c.b);
    using Folders = std::vector<std::string>;
    for (const Folders& folders : {Folders{a.path(), b.path()}, Folders{b.path(), a.path()}}) {
      const UsageReport report = mergedReportOf(folders, plainMorning());
      const std::string order = folders.front() == a.path() ? " (a, b)" : " (b, a)";
      EXPECT_EQ(report.peak, c.peak) << c.name << order;
      EXPECT_NEAR(report.average * 14400, static_cast<double>(c.tokenSeconds), 1e-6)
          << c.name << order;
      EXPECT_EQ(report.inUseAtEnd, c.inUseAtEnd) << c.name << order;
      EXPECT_EQ(report.files.size(), 2u) << c.name << order;
    }
  }
}


}  // namespace
}  // namespace vorn::report
