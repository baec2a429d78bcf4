// Which usage logs `vornctl report --log PATH` names: the logs of a folder by name,
// files alone, and a log named twice taken once.
#include "tools/vornctl/usage_log_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_state.h"
#include "tests/support/usage_fixture.h"

namespace vornctl {

using namespace vorn::report;
namespace {

// A log as the test names it: "folder NAME" or "file PATH".
std::vector<std::string> described(const std::vector<UsageLogLocation>& logs) {
  std::vector<std::string> texts;
  for (const UsageLogLocation& log : logs) {
    // A location with no file is a folder's log, shown by its folder and name; any other is a file
    // named alone, so the expected lists can mix both kinds in their order.
    texts.push_back(log.file.empty() ? "folder " + log.folder + " " + log.name
                                     : "file " + log.file);
  }
  return texts;
}

// The first folder holds hostA with its current and rotated files, hostB with a rotated file only,
// and a file that is no log's; copy.jsonl in the second folder is only ever named as a file alone.
TEST(ReportLogPaths, FoldersStandForTheirLogsAndFilesForThemselves) {
  TempStateDirectory first;
  TempStateDirectory second;
  const std::vector<std::string> morning = fixture::mondayLines();
  fixture::writeUsageFile(first.path(), "hostA.usage.jsonl", morning);
  fixture::writeUsageFile(first.path(), "hostA.usage.1.jsonl", morning);
  // A rotated file with no current one still makes hostB a log of the folder.
  fixture::writeUsageFile(first.path(), "hostB.usage.3.jsonl", morning);
  fixture::writeUsageFile(first.path(), "notes.txt", {"not a log"});
  fixture::writeUsageFile(second.path(), "copy.jsonl", morning);
  fixture::writeUsageFile(second.path(), "hostC.usage.jsonl", morning);
  const std::string a = "folder " + first.path() + " hostA";
  const std::string b = "folder " + first.path() + " hostB";
  const std::string copy = second.path() + "/copy.jsonl";
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::vector<std::string> logs;
  } const cases[] = {
      {"a folder, each of its logs by name", {first.path()}, {a, b}},
      {"a file alone", {copy}, {"file " + copy}},
      {"folders come before files", {copy, first.path()}, {a, b, "file " + copy}},
      {"one folder named twice", {first.path(), first.path() + "/./"}, {a, b}},
      {"a file of a folder's log named too",
       {first.path(), first.path() + "/hostA.usage.1.jsonl"}, {a, b}},
      {"a file named twice", {copy, second.path() + "/../" +
                                        std::filesystem::path(second.path()).filename().string() +
                                        "/copy.jsonl"},
       {"file " + copy}},
  };
  // The "/./" and "../" spellings resolve to the folders already seen, so the repeated folder and
  // the repeated file add nothing; a rotated file of hostA named beside its folder is read with
  // hostA and adds nothing either.
  for (const Case& c : cases) {
    std::vector<UsageLogLocation> logs;
    std::string error;
    EXPECT_TRUE(usageLogsAt(c.paths, logs, error)) << c.name << ": " << error;
    EXPECT_EQ(described(logs), c.logs) << c.name;
  }
}

// A missing path fails when its status is read, and a folder whose only file is no log fails for
// holding none; only the start of each message is compared, since the reason in parentheses comes
// from the system.
TEST(ReportLogPaths, APathWithoutALogIsRefused) {
  TempStateDirectory empty;
  fixture::writeUsageFile(empty.path(), "other.txt", {"not a log"});
  struct Case {
    std::string path;
    std::string error;
  } const cases[] = {
      {empty.path() + "/missing", "cannot read " + empty.path() + "/missing ("},
      {empty.path(), "no usage log in " + empty.path() +
                         " (no file NAME.usage.jsonl or NAME.usage.N.jsonl)"},
  };
  for (const Case& c : cases) {
    std::vector<UsageLogLocation> logs;
    std::string error;
    EXPECT_FALSE(usageLogsAt({c.path}, logs, error)) << c.path;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.path << ": " << error;
  }
}

}  // namespace
}  // namespace vornctl
