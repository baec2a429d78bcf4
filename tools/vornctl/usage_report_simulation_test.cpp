// The usage report's figures over a simulated fortnight of a busy site, against the
// leases the simulation says it made: the simulation (usage_log_generator.h) belongs to
// vornctl's tests and benchmark, the report it checks to report/.
#include "report/usage_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "report/usage_timeline.h"
#include "tests/support/temp_state.h"
#include "tests/support/usage_fixture.h"
#include "tools/vornctl/report_output.h"
#include "tools/vornctl/usage_log_generator.h"

namespace vornctl {
namespace {

using namespace vorn::report;

// A failed build is recorded as a test failure and the report is returned all the same, so the
// loop over ranges still checks every range.
UsageReport reportOf(const std::string& folder, const ReportRequest& request) {
  UsageReport report;
  std::string error;
  EXPECT_TRUE(buildUsageReport(folder, fixture::storeName(), request, report, error)) << error;
  return report;
}

// Hourly steps and figures by login, read in UTC, over the range from since to until.
ReportRequest utcHours(std::int64_t since, std::int64_t until) {
  ReportRequest request;
  request.since = since;
  request.until = until;
  request.every = ReportEvery::hour;
  request.by = ReportBy::login;
  request.utc = true;
  return request;
}

// The JSON form without the list of files: what two reads of one history must share.
std::string figuresOf(const UsageReport& report) {
  // The rotated and the single log list different files, so the list is cleared before two reports
  // are compared.
  UsageReport copy = report;
  copy.files.clear();
  std::ostringstream json;
  writeReportJson(json, copy);
  return json.str();
}

std::string notesOf(const UsageReport& report) {
  std::string all;
  for (const std::string& note : report.notes) all += note + "\n";
  return all;
}

// What the simulation says happened over [since, until), worked out lease by lease.
struct Truth {
  std::int64_t peak = 0;
  std::int64_t peakAt = 0;
  std::int64_t tokenSeconds = 0;
  std::int64_t grants = 0;
  std::map<std::string, std::int64_t> heldSeconds;
};

// Each lease is clipped to the range; one granted inside counts as a grant even when clipping
// leaves nothing. A +1 at each start and a -1 at each end, kept in time order, give the count in
// use after each instant, and an end and a start at one time cancel in one entry: leases [10,20)
// and [20,30) give {10:+1, 20:0, 30:-1}, so the peak is 1 at 10, not 2 at 20.
Truth truthOf(const SimulatedLog& log, std::int64_t since, std::int64_t until) {
  Truth truth;
  std::map<std::int64_t, std::int64_t> changes;  // time -> change in the count
  for (const SimulatedLog::Lease& lease : log.leases) {
    const std::int64_t from = std::max(lease.begin, since);
    const std::int64_t to = std::min(lease.end, until);
    if (lease.begin >= since && lease.begin < until) ++truth.grants;
    if (from >= to) continue;
    truth.tokenSeconds += to - from;
    truth.heldSeconds[lease.login] += to - from;
    ++changes[from];
    --changes[to];
  }
  std::int64_t inUse = 0;
  // With no lease in the range the peak stays 0, at since.
  truth.peakAt = since;
  for (const auto& [time, change] : changes) {
    inUse += change;
    // Entries at until can only be ends clipped there, so they never raise the count; only a
    // strictly higher count moves the peak, so a tie keeps its earliest time.
    if (time < until && inUse > truth.peak) {
      truth.peak = inUse;
      truth.peakAt = time;
    }
  }
  return truth;
}

// The two logs come from one site and seed and differ only in the size at which files rotate, so
// every range must give the same figures from both; the rotated one is checked against the leases.
TEST(ReportSimulation, FiguresMatchTheLeasesTheLogDescribes) {
  SimulatedSite site;
  site.seats = 60;
  site.pool = 24;
  site.days = 15;
  site.jobsPerSeat = 4;
  site.seed = 7;
  site.keepLeases = true;
  site.seatPolicy = true;
  site.fileBytes = 64 * 1024;
  TempStateDirectory rotated;
  SimulatedLog log;
  ASSERT_TRUE(writeSimulatedUsageLog(site, rotated.path(), fixture::storeName(), log));
  site.fileBytes = 0;
  TempStateDirectory single;
  SimulatedLog singleLog;
  ASSERT_TRUE(writeSimulatedUsageLog(site, single.path(), fixture::storeName(), singleLog));
  // These make sure the simulation reaches rotation, a full pool, old clients and both policy
  // rules before anything is compared.
  ASSERT_GT(log.paths.size(), 5u) << "the log must be rotated several times";
  ASSERT_GT(log.refusedPoolFull, 0) << "the pool must be too small at times";
  ASSERT_GT(log.refusedAppVersion, 0);
  ASSERT_EQ(log.refusedByRule.size(), 2u) << "both rules of the policy must refuse";

  // Fifteen days from the first Monday; the last range lies after the log, where only leases with
  // no end line still count.
  const std::int64_t first = site.firstDay;
  const std::int64_t end = site.firstDay + site.days * 86400;
  struct Range {
    const char* name;
    std::int64_t since;
    std::int64_t until;
  } const ranges[] = {
      {"the whole log", first, end},
      {"from a Tuesday noon to a Friday afternoon", first + 86400 + 12 * 3600,
       first + 4 * 86400 + 15 * 3600},
      {"the second week", first + 7 * 86400, first + 14 * 86400},
      {"after the log", end, end + 86400},
  };
  for (const Range& range : ranges) {
    const ReportRequest request =
        utcHours(range.since, range.until);
    const UsageReport report = reportOf(rotated.path(), request);
    const Truth truth = truthOf(log, range.since, range.until);
    EXPECT_EQ(report.peak, truth.peak) << range.name;
    EXPECT_EQ(report.peakAt, truth.peakAt) << range.name;
    // The average count of tokens times the range's seconds gives back the token-seconds; the
    // tolerance only absorbs rounding.
    EXPECT_NEAR(report.average * static_cast<double>(range.until - range.since),
                static_cast<double>(truth.tokenSeconds), 1e-3)
        << range.name;
    EXPECT_EQ(report.grants, truth.grants) << range.name;
    std::map<std::string, std::int64_t> held;
    // Keys with no held time are left out, as the truth only records logins that held a token in
    // the range.
    for (const UsageReport::KeyFigures& key : report.byKey) {
      if (key.heldSeconds > 0) held[key.key] = key.heldSeconds;
    }
    EXPECT_EQ(held, truth.heldSeconds) << range.name;
    EXPECT_TRUE(report.notes.empty()) << range.name << "\n" << notesOf(report);
    EXPECT_EQ(figuresOf(report), figuresOf(reportOf(single.path(), request)))
        << range.name << ": rotated and single file";
  }

  const UsageReport whole = reportOf(rotated.path(), utcHours(first, end));
  // Copied into a map so that a kind of refusal the report lacks reads as 0.
  std::map<std::string, std::int64_t> refusals(whole.refusals.begin(), whole.refusals.end());
  EXPECT_EQ(refusals["pool_full"], log.refusedPoolFull);
  EXPECT_EQ(refusals["app_version"], log.refusedAppVersion);
  std::int64_t refusedByPolicy = 0;
  for (const auto& [rule, count] : log.refusedByRule) refusedByPolicy += count;
  EXPECT_EQ(refusals["policy"], refusedByPolicy);
  using ByRule = std::map<std::string, std::int64_t>;
  EXPECT_EQ(ByRule(whole.refusedRules.begin(), whole.refusedRules.end()), log.refusedByRule);
  std::int64_t stepsByPolicy = 0;
  // Policy refusals summed over the steps must equal their total, and no step may hold a refusal
  // of the other kind, as the simulation writes only the named kinds.
  for (const SpanFigures& step : whole.steps) {
    stepsByPolicy += step.refused[refusedPolicy];
    EXPECT_EQ(step.refused[refusedOther], 0);
  }
  EXPECT_EQ(stepsByPolicy, refusedByPolicy);
  // Time at a full pool summed over its intervals must equal the same time summed over the steps,
  // and must be above zero, since the pool is too small at times.
  std::int64_t fullSeconds = 0;
  for (const UsageReport::Interval& interval : whole.fullIntervals) {
    fullSeconds += interval.to - interval.from;
  }
  std::int64_t stepFullSeconds = 0;
  for (const SpanFigures& step : whole.steps) stepFullSeconds += step.fullSeconds;
  EXPECT_EQ(fullSeconds, stepFullSeconds);
  EXPECT_GT(fullSeconds, 0);
}

}  // namespace
}  // namespace vornctl
