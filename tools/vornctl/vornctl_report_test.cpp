// `vornctl report` as an operator runs it: the built program against a temporary state
// directory that holds a usage log, judged by its exit status and output.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "tests/support/spawned_program.h"
#include "tests/support/temp_state.h"
#include "tokens/token_table.h"
#include "report/usage_files.h"
#include "tests/support/usage_fixture.h"
#include "usage/usage_log.h"

namespace {

using namespace vorn::report;

using namespace std::chrono_literals;
using Arguments = std::vector<std::string>;

// Generous, as a loaded machine may be slow to start a program.
constexpr auto patience = 30s;
// A POSIX TZ rule for the local-time test; on the reported day it puts local time one hour ahead
// of UTC, as the +01:00 offsets expected there show.
const char* const centralEuropeanTime = "CET-1CEST,M3.5.0,M10.5.0/3";

// Sets TZ for the child so its local time is fixed by the test and not by the machine; "UTC0"
// makes local time equal UTC unless a test passes another zone.
ProgramRun vornctl(const Arguments& arguments, const std::string& zone = "UTC0") {
  SpawnedProgram::Launch launch(VORNCTL_PATH, arguments);
  launch.environment = {{"TZ", zone}};
  return runToEnd(launch, patience);
}

// Writes the fixture's lines under the current usage file name in the state directory, the log
// that `report` reads when no --log is given.
void writeMorning(const TempStateDirectory& dir) {
  fixture::writeUsageFile(
      dir.path(), UsageLogReader::currentFileName(fixture::storeName()),
      fixture::mondayLines());
}

TEST(VornctlReport, ReadsTheUsageLogBesideTheRecord) {
  TempStateDirectory dir;
  writeMorning(dir);
  // --since is typed without seconds and --until with them; both forms are accepted, and --by
  // login adds a table keyed by login, here checked through the "bob " row.
  const ProgramRun text = vornctl({"report", "--utc", "--since", "2026-11-30T08:00", "--until",
                                   "2026-11-30T12:00:00", "--by", "login"});
  EXPECT_EQ(text.exitCode, 0) << text.errors;
  EXPECT_EQ(text.errors, "");
  for (const char* part : {"Peak in use: 3, first at 2026-11-30 09:00:00", "Average in use: 1.83",
                           "bob ", "Per day"}) {
    EXPECT_NE(text.output.find(part), std::string::npos) << part << " in\n" << text.output;
  }
  // The text form names the usage file it read, on a line of its own under the state directory.
  EXPECT_NE(text.output.find("\nUsage file: " + dir.path() + "/vorn_token_server.usage.jsonl\n"),
            std::string::npos);

  // From 08:00 to 12:00 every hour gives four steps; without --by the "by" field is null and byKey
  // is empty.
  const ProgramRun json = vornctl({"report", "--utc", "--since", "2026-11-30T08:00", "--until",
                                   "2026-11-30T12:00", "--json", "--every", "hour"});
  EXPECT_EQ(json.exitCode, 0) << json.errors;
  const nlohmann::json parsed = nlohmann::json::parse(json.output);
  EXPECT_EQ(parsed["peak"]["inUse"], 3);
  EXPECT_EQ(parsed["steps"].size(), 4u);
  EXPECT_TRUE(parsed["by"].is_null());
  EXPECT_TRUE(parsed["byKey"].empty());

  // With the same date for both ends, --until alone means the end of that day, so the range runs
  // from that midnight to the next; the CSV uses CRLF line ends, and each section opens with its
  // title and a header row.
  const ProgramRun csv = vornctl({"report", "--utc", "--since", "2026-11-30", "--until",
                                  "2026-11-30", "--csv", "--by", "computer"});
  EXPECT_EQ(csv.exitCode, 0) << csv.errors;
  EXPECT_EQ(csv.output.rfind("Summary\r\nFigure,Value\r\nSince,2026-11-30 00:00:00\r\n"
                             "Until,2026-12-01 00:00:00\r\n",
                             0),
            0u)
      << "a date alone for --until means its whole day:\n"
      << csv.output;
  EXPECT_NE(csv.output.find("\r\nBy computer\r\nComputer,Grants,Hours held,Refused\r\n"),
            std::string::npos);
}

// Without --utc, typed times are read in the TZ zone: 09:00 is printed back as 09:00+01:00, and
// the peak first reached at 09:00 UTC in the first test shows here as 10:00+01:00, the same
// instant.
TEST(VornctlReport, TypedTimesAreLocalUnlessUtcIsAsked) {
  TempStateDirectory dir;
  writeMorning(dir);
  const ProgramRun local = vornctl(
      {"report", "--since", "2026-11-30T09:00", "--until", "2026-11-30T13:00", "--json"},
      centralEuropeanTime);
  EXPECT_EQ(local.exitCode, 0) << local.errors;
  const nlohmann::json parsed = nlohmann::json::parse(local.output);
  EXPECT_EQ(parsed["since"], "2026-11-30T09:00:00+01:00");
  EXPECT_EQ(parsed["timeZone"], "local");
  EXPECT_EQ(parsed["peak"]["firstAt"], "2026-11-30T10:00:00+01:00");
  EXPECT_EQ(parsed["steps"][0]["start"], "2026-11-30T09:00:00+01:00");
}

// With --html the report goes to the named file and standard output carries only the confirmation
// line; the page starts with its doctype and holds an SVG chart and a By token section.
TEST(VornctlReport, WritesOnePageForTheBrowser) {
  TempStateDirectory dir;
  writeMorning(dir);
  const std::string page = dir.path() + "/report.html";
  const ProgramRun run = vornctl({"report", "--utc", "--since", "2026-11-30", "--until",
                                  "2026-11-30", "--html", page, "--by", "token"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.output, "Usage report written to " + page + ".\n");
  std::ifstream in(page, std::ios::binary);
  const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(html.find("<svg"), std::string::npos);
  EXPECT_NE(html.find("<h2>By token</h2>"), std::string::npos);

  // A page that cannot be written fails with exit status 1, a failure at run time, unlike the
  // status 2 that bad options get further down.
  const ProgramRun unwritable =
      vornctl({"report", "--utc", "--since", "2026-11-30", "--html", dir.path() + "/no/such/x.html"});
  EXPECT_EQ(unwritable.exitCode, 1);
  EXPECT_NE(unwritable.errors.find("cannot write the report to " + dir.path() + "/no/such/x.html"),
            std::string::npos)
      << unwritable.errors;
}

// The page is written through a new file renamed into place, for its owner alone; a
// name that holds anything but a regular file is refused and left as it was, so that
// root's report can be pointed neither through a link nor at a fifo or a device.
TEST(VornctlReport, ThePageReplacesOnlyARegularFileAndIsForItsOwnerAlone) {
  TempStateDirectory dir;
  writeMorning(dir);
  const std::string outside = dir.path() + "/outside.txt";
  const std::string keep = "not a report\n";
  // arrange prepares what stands at the page's name before the run; written says whether the
  // report is expected to replace it.
  struct Case {
    const char* name;
    std::function<void(const std::string& page)> arrange;
    bool written;
  };
  const Case cases[] = {
      {"no file yet", [](const std::string&) {}, true},
      {"a report anyone may read",
       [](const std::string& page) {
         std::ofstream(page) << "old";
         ::chmod(page.c_str(), 0644);
       },
       true},
      {"a link to another file",
       [&](const std::string& page) { ASSERT_EQ(::symlink(outside.c_str(), page.c_str()), 0); },
       false},
      {"a fifo", [](const std::string& page) { ASSERT_EQ(::mkfifo(page.c_str(), 0600), 0); }, false},
      {"a link to a device",
       [](const std::string& page) { ASSERT_EQ(::symlink("/dev/null", page.c_str()), 0); },
       false},
      {"a folder", [](const std::string& page) { std::filesystem::create_directory(page); }, false},
  };
  for (const Case& c : cases) {
    // The outside file is rewritten each round, so a case that wrote through a link would show up
    // as changed content.
    std::ofstream(outside, std::ios::trunc) << keep;
    const std::string page = dir.path() + "/page.html";
    // Clears whatever the previous case left at the name, including a folder.
    std::filesystem::remove_all(page);
    c.arrange(page);
    struct stat before {};
    // lstat looks at the name itself rather than a link's target; only the first case leaves
    // nothing there.
    ASSERT_EQ(::lstat(page.c_str(), &before) == 0, std::string(c.name) != "no file yet") << c.name;
    const ProgramRun run = vornctl({"report", "--utc", "--since", "2026-11-30", "--until",
                                    "2026-11-30", "--html", page});
    struct stat after {};
    ASSERT_EQ(::lstat(page.c_str(), &after), 0) << c.name;
    std::ifstream in(outside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              keep)
        << c.name;
    // A replaced file ends as a regular file with mode 0600, even where the old one was 0644, so
    // the old file's mode is not carried over.
    if (c.written) {
      EXPECT_EQ(run.exitCode, 0) << c.name << ": " << run.errors;
      EXPECT_TRUE(S_ISREG(after.st_mode)) << c.name;
      EXPECT_EQ(after.st_mode & 07777, 0600u) << c.name;
    } else {
      // A refused name keeps the same inode and mode, which shows the object there was neither
      // replaced nor changed.
      EXPECT_EQ(run.exitCode, 1) << c.name;
      EXPECT_NE(run.errors.find("cannot write the report to " + page + ": " + page +
                                " is not a regular file"),
                std::string::npos)
          << c.name << ": " << run.errors;
      EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
      EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    }
    // No new file is left beside it.
    std::vector<std::string> left;
    // Any entry starting with "page.html." would be a new file left behind; there must be none,
    // whether the page was written or refused.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().find("page.html.") == 0) left.push_back(entry.path());
    }
    EXPECT_EQ(left, std::vector<std::string>()) << c.name;
  }
}

// With no usage log at all, the report fails with status 1 and names the default path it looked
// for.
TEST(VornctlReport, WithoutAUsageLogItFails) {
  TempStateDirectory dir;
  const ProgramRun run = vornctl({"report"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.errors,
            "vornctl: no usage log: " + dir.path() + "/vorn_token_server.usage.jsonl does not exist\n");
  EXPECT_EQ(run.output, "");
}

TEST(VornctlReport, MergesTheUsageLogsOfSeveralServers) {
  // The morning as two servers of a shared pool logged it, each starting with the pool.
  TempStateDirectory first;
  TempStateDirectory second;
  const std::vector<std::string> lines = fixture::mondayLines();
  const std::string file = UsageLogReader::currentFileName(fixture::storeName());
  fixture::writeUsageFile(first.path(), file, {lines.begin(), lines.begin() + 8});
  std::vector<std::string> ofSecond{lines.front()};
  ofSecond.insert(ofSecond.end(), lines.begin() + 8, lines.end());
  fixture::writeUsageFile(second.path(), file, ofSecond);

  // --log takes either a folder, for the first server, or a file path, for the second; both end up
  // named under the merged usage files.
  const ProgramRun run = vornctl({"report", "--utc", "--since", "2026-11-30T08:00", "--until",
                                  "2026-11-30T12:00", "--log", first.path(), "--log",
                                  second.path() + "/" + file});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  for (const std::string& part :
       {std::string("Peak in use: 3, first at 2026-11-30 09:00:00"),
        std::string("Average in use: 1.83"),
        "Usage files of 2 logs, merged:\n  " + first.path() + "/" + file + "\n  " +
            second.path() + "/" + file + "\n"}) {
    EXPECT_NE(run.output.find(part), std::string::npos) << part << " in\n" << run.output;
  }

  // An unreadable --log path fails with status 1; only the message's start is compared, since the
  // system's reason follows in parentheses.
  const ProgramRun missing = vornctl({"report", "--log", first.path() + "/no-such-log"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.errors.rfind("vornctl: report --log: cannot read " + first.path() +
                                     "/no-such-log (",
                                 0),
            0u)
      << missing.errors;
}

// The seat policy's refusals as the server's usage log writes them, read by the
// program: a reason of their own and a table by rule, in JSON and in CSV.
TEST(VornctlReport, CountsTheSeatPolicysRefusalsTheServerLogged) {
  using fixture::at;
  // Rule texts as the server writes them, with their line numbers; the report uses them unchanged
  // as keys.
  const std::string maxLab = "MAX 2 HOST_GROUP lab (line 6)";
  const std::string excluded = "EXCLUDE USER mallory (line 9)";
  TempStateDirectory dir;
  {
    // The test clock stamps the first four refusals inside the first hourly step and the last one
    // in the second, as the per-step counts below show (3 policy refusals, then 1).
    platform::setTestClock(at(9, 10));
    std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
    Data data{"VORN Token Server", "", *store};
    data.tokenCount = 1;
    // UsageLog::start works on both the Data and a token table built from the leases that Data
    // loaded.
    vorn::TokenTable table{data, data.takeLoadedLeases()};
    std::string error;
    auto log = vorn::UsageLog::start(data, table, {}, error, std::chrono::hours(1));
    ASSERT_NE(log, nullptr) << error;
    const auto refuse = [&](const std::string& tokenId, const std::string& login,
                            const vorn::Refusal& refusal) {
      const std::int64_t now = platform::currentTime();
      log->refused(vorn::TokenLease(4, 2, 0, tokenId, login, "10.0.0.7", now, now + 7200, "PC7", "7.1"),
                   refusal, now);
    };
    refuse("F", "fay", {vorn::RefusalReason::policy, maxLab});
    refuse("F", "fay", {vorn::RefusalReason::policy, maxLab});
    refuse("M", "mallory", {vorn::RefusalReason::policy, excluded});
    // A pool-full refusal carries no rule; it counts under pool_full and stays out of the table of
    // rules.
    refuse("F", "fay", {vorn::RefusalReason::poolFull, ""});
    platform::setTestClock(at(10, 30));
    refuse("F", "fay", {vorn::RefusalReason::policy, maxLab});
    // The log is destroyed before the test clock is cleared and before vornctl reads the file.
    log.reset();
    platform::clearTestClock();
  }

  const Arguments range = {"report", "--utc", "--since", "2026-11-30T09:00", "--until",
                           "2026-11-30T11:00", "--every", "hour", "--by", "login"};
  Arguments asJson = range;
  asJson.push_back("--json");
  const ProgramRun json = vornctl(asJson);
  ASSERT_EQ(json.exitCode, 0) << json.errors;
  const nlohmann::json parsed = nlohmann::json::parse(json.output);
  // Policy totals 4 (three for the MAX rule, one for EXCLUDE) and pool_full 1; by rule, the MAX
  // rule has 3 and EXCLUDE has 1.
  EXPECT_EQ(parsed["refusals"], (nlohmann::json{{{"reason", "policy"}, {"refusals", 4}},
                                                {{"reason", "pool_full"}, {"refusals", 1}}}));
  EXPECT_EQ(parsed["refusedRules"], (nlohmann::json{{{"rule", maxLab}, {"refusals", 3}},
                                                    {{"rule", excluded}, {"refusals", 1}}}));
  // The first step holds the three policy refusals, and the pool-full one is not counted as
  // "other", so "other" stays 0; the second step holds the later MAX refusal.
  EXPECT_EQ(parsed["steps"][0]["refusals"]["policy"], 3);
  EXPECT_EQ(parsed["steps"][0]["refusals"]["other"], 0);
  EXPECT_EQ(parsed["steps"][1]["refusals"]["policy"], 1);
  // fay was refused four times (three by the MAX rule, one by the full pool) and never granted a
  // token, so the held seconds are 0.
  EXPECT_EQ(parsed["byKey"][0], (nlohmann::json{{"key", "fay"}, {"grants", 0}, {"heldSeconds", 0},
                                                {"refusals", 4}}));

  Arguments asCsv = range;
  asCsv.push_back("--csv");
  const ProgramRun csv = vornctl(asCsv);
  ASSERT_EQ(csv.exitCode, 0) << csv.errors;
  // The first hour's row ends ",0,1,0,0,3": 0 full seconds, 1 refused for a full pool, 0 for the
  // application version, 0 other and 3 by the seat policy; in the rules table each rule is written
  // in double quotes.
  for (const std::string& part :
       {std::string("\r\nPer hour\r\nStart,End,Known seconds,Peak,Average,Full seconds,"
                    "Refused pool full,Refused application version,Refused other,"
                    "Refused seat policy\r\n"),
        std::string(",0,1,0,0,3\r\n"), "\r\nRefused by the seat policy\r\nRule,Refusals\r\n\"" + maxLab +
                               "\",3\r\n\"" + excluded + "\",1\r\n"}) {
    EXPECT_NE(csv.output.find(part), std::string::npos) << part << " in\n" << csv.output;
  }
}

// A usage log is present, so each failure here comes from the options alone: exit status 2 and
// nothing on standard output.
TEST(VornctlReport, BadOptionsAreRefusedBeforeAnythingIsRead) {
  TempStateDirectory dir;
  writeMorning(dir);
  struct Case {
    Arguments arguments;
    const char* error;
  } const cases[] = {
      {{"report", "--every", "week"}, "report --every: hour or day, not \"week\""},
      {{"report", "--by", "user"}, "report --by: login, computer or token, not \"user\""},
      {{"report", "--since"}, "report --since: the value is missing"},
      {{"report", "--since", "2026-02-30"},
       "report --since: \"2026-02-30\" is not a date or a date and time (YYYY-MM-DD, "
       "YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS)"},
      {{"report", "--until", "2026-11-30 08:00"},
       "report --until: \"2026-11-30 08:00\" is not a date or a date and time (YYYY-MM-DD, "
       "YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS)"},
      {{"report", "--csv", "--json"}, "report: one form only: --csv, --json or --html"},
      {{"report", "--html", "x.html", "--csv"}, "report: one form only: --csv, --json or --html"},
      {{"report", "--utc", "--utc"}, "report: --utc is given twice"},
      {{"report", "--since", "2026-11-30", "--since", "2026-11-29"},
       "report: --since is given twice"},
      {{"report", "--html", ""}, "report --html: the file name is empty"},
      {{"report", "--log"}, "report --log: the value is missing"},
      {{"report", "--log", ""}, "report --log: the path is empty"},
      {{"report", "--verbose"}, "report: unknown option \"--verbose\""},
      {{"report", "2026-11-30"}, "report: unknown option \"2026-11-30\""},
      {{"report", "--utc", "--since", "2026-11-30", "--until", "2026-11-29"},
       "report: the range is empty: 2026-11-30 00:00:00 is not before 2026-11-30 00:00:00"},
      {{"report", "--utc", "--since", "2099-01-01"},
       "report: the range is empty: 2099-01-01 00:00:00 is not before "},
  };
  // The arguments are joined into one name, so a failing case can be recognised in the test's
  // messages.
  for (const Case& c : cases) {
    const ProgramRun run = vornctl(c.arguments);
    std::string name;
    for (const std::string& word : c.arguments) name += word + " ";
    EXPECT_EQ(run.exitCode, 2) << name << run.errors;
    // Messages are compared as prefixes. An --until of the day before --since ends at the very
    // midnight --since begins, so both times print the same; the last case's message ends with a
    // time that is not fixed, so only its start is checked.
    EXPECT_EQ(run.errors.rfind(std::string("vornctl: ") + c.error, 0), 0u)
        << name << "\n" << run.errors;
    EXPECT_EQ(run.output, "") << name;
  }
}

}  // namespace
