// The usage log written by a real token table on a state directory of its own, with
// the clock fixed: the lines a sequence of events leaves, rotation, and client texts
// that try to break out of their lines.
#include "usage/usage_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "state/date_text.h"
#include "state/settings_record.h"
#include "tests/support/temp_state.h"
#include "tokens/token_table.h"
#include "usage/usage_follower.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A minute's start plus ten seconds, so that a few seconds stay in one minute.
constexpr std::int64_t start = 1797142800 + 10;
constexpr auto patience = 30s;

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class UsageLogTest : public ::testing::Test {
 protected:
  UsageLogTest() {
    platform::setTestClock(start);
    data.tokenCount = 2;
  }
  ~UsageLogTest() override { platform::clearTestClock(); }

  std::unique_ptr<vorn::UsageLog> startLog(vorn::UsageLogLimits limits = {},
                                           std::chrono::milliseconds period = std::chrono::hours(1)) {
    std::string error;
    auto log = vorn::UsageLog::start(data, table, limits, error, period);
    EXPECT_NE(log, nullptr) << error;
    return log;
  }

  vorn::TokenLease leaseOf(const std::string& tokenId, const std::string& login = "ann") {
    const std::int64_t now = platform::currentTime();
    return vorn::TokenLease(4, 2, 0, tokenId, login, "10.0.0.7", now, now + 7200, "PC7", "6.0");
  }

  bool grant(const std::string& tokenId) {
    std::string grantText;
    return table.acquireToken(leaseOf(tokenId), grantText);
  }

  std::string path() const { return directory.path() + "/vorn_token_server.usage.jsonl"; }

  TempStateDirectory directory;
  std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  Data data{"VORN Token Server", "", *store};
  vorn::TokenTable table{data, data.takeLoadedLeases()};
};

TEST_F(UsageLogTest, ASequenceOfEventsLeavesExactlyItsLines) {
  {
    auto log = startLog();
    ASSERT_TRUE(grant("A"));
    ASSERT_TRUE(grant("B"));
    platform::setTestClock(start + 1);
    ASSERT_TRUE(grant("A"));  // asks again: its lease is replaced
    platform::setTestClock(start + 2);
    ASSERT_FALSE(grant("C"));
    platform::setTestClock(start + 3);
    ASSERT_FALSE(grant("C"));  // folded with the first
    table.refusedForVersion(leaseOf("D", "dan"));
    ASSERT_EQ(table.release("B"), 1u);
    table.changeSettings([](Data& settings) { settings.tokenCount = 3; });
    platform::setTestClock(start + 7200 + 5);
    table.purgeExpired();  // A, granted again at start + 1, ran out at start + 7201
  }
  {
    // A restart lists what it holds (nothing) after the stop, and stops again.
    auto again = startLog();
  }
  const std::vector<std::string> lines = linesOf(path());
  struct Expected {
    const char* event;
    std::int64_t time;
    const char* detail;  // how, reason or token, as the event has it
  } expected[] = {
      {"start", start, ""},
      {"grant", start, "A"},
      {"grant", start, "B"},
      {"end", start + 1, "replaced"},
      {"regrant", start + 1, "A"},
      {"end", start + 3, "released"},
      {"pool", start + 3, ""},
      {"end", start + 7201, "expired"},
      {"refusal", start + 2, "pool_full"},
      {"refusal", start + 3, "app_version"},
      {"stop", start + 7205, ""},
      {"start", start + 7205, ""},
      {"stop", start + 7205, ""},
  };
  ASSERT_EQ(lines.size(), std::size(expected)) << testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const json line = json::parse(lines[i]);
    const Expected& e = expected[i];
    EXPECT_EQ(line["event"], e.event);
    EXPECT_EQ(line["time"], vorn::formatIsoTime(e.time));
    const std::string event = e.event;
    if (event == "grant" || event == "regrant") {
      EXPECT_EQ(line["token"], e.detail);
    } else if (event == "end") {
      EXPECT_EQ(line["how"], e.detail);
    } else if (event == "refusal") {
      EXPECT_EQ(line["reason"], e.detail);
    }
  }
  const json replaced = json::parse(lines[3]);
  EXPECT_EQ(replaced["token"], "A");
  EXPECT_EQ(replaced["granted"], vorn::formatIsoTime(start));
  const json folded = json::parse(lines[8]);
  EXPECT_EQ(folded["count"], 2);
  EXPECT_EQ(folded["first"], vorn::formatIsoTime(start + 2));
  EXPECT_EQ(folded["last"], vorn::formatIsoTime(start + 3));
  EXPECT_EQ(folded["token"], "C");
  EXPECT_EQ(json::parse(lines[6])["pool"], 3);
  EXPECT_EQ(json::parse(lines[0])["pool"], 2);
  EXPECT_EQ(json::parse(lines[11])["leases"].size(), 0u);
}

TEST_F(UsageLogTest, AStartListsTheLeasesHeld) {
  ASSERT_TRUE(grant("A"));
  auto log = startLog();
  log.reset();
  const json first = json::parse(linesOf(path()).at(0));
  ASSERT_EQ(first["leases"].size(), 1u);
  EXPECT_EQ(first["leases"][0]["token"], "A");
  EXPECT_EQ(first["leases"][0]["expires"], vorn::formatIsoTime(start + 7200));
}

TEST_F(UsageLogTest, RotationKeepsItsFilesEachBeginningWithTheLeasesHeld) {
  vorn::UsageLogLimits limits;
  limits.fileBytes = 1;  // every batch starts a new file
  limits.files = 3;
  data.tokenCount = 10;
  auto log = startLog(limits, 10ms);
  for (int round = 1; round <= 5; ++round) {
    const std::string token = "G" + std::to_string(round);
    ASSERT_TRUE(grant(token));
    // The new file's first line lists the lease once the batch with its grant is written.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      const std::vector<std::string> lines = linesOf(path());
      if (!lines.empty() && json::parse(lines[0])["leases"].size() == static_cast<std::size_t>(round)) {
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << round;
      std::this_thread::sleep_for(5ms);
    }
  }
  log.reset();
  EXPECT_FALSE(std::ifstream(directory.path() + "/vorn_token_server.usage.3.jsonl").good());
  for (const std::string name : {"usage.1.jsonl", "usage.2.jsonl"}) {
    const std::vector<std::string> lines = linesOf(directory.path() + "/vorn_token_server." + name);
    ASSERT_FALSE(lines.empty()) << name;
    EXPECT_EQ(json::parse(lines[0])["event"], "leases") << name;
  }
}

// A file that cannot be moved or deleted (on Windows, one a report holds open) stops a
// rotation before anything is lost: the current file grows past its limit, and the
// rotation after the obstacle is gone keeps every older file.
TEST_F(UsageLogTest, ARotationThatCannotMoveAFileLosesNoneAndTriesAgain) {
  const std::string older = directory.path() + "/vorn_token_server.usage.1.jsonl";
  const std::string oldest = directory.path() + "/vorn_token_server.usage.2.jsonl";
  std::ofstream(older) << "{\"time\":\"earlier\"}\n";
  // A folder with something in it cannot be deleted as a file nor replaced by one.
  std::filesystem::create_directories(oldest + "/held");
  vorn::UsageLogLimits limits;
  limits.fileBytes = 1;
  limits.files = 3;
  data.tokenCount = 10;
  auto log = startLog(limits, 10ms);
  const auto grantAndWaitFor = [&](const std::string& token) {
    ASSERT_TRUE(grant(token));
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      for (const std::string& file : {path(), older}) {
        const std::vector<std::string> lines = linesOf(file);
        if (!lines.empty() && lines.back().find("\"" + token + "\"") != std::string::npos) return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << token;
      std::this_thread::sleep_for(5ms);
    }
  };
  grantAndWaitFor("G1");
  grantAndWaitFor("G2");
  // Stopped, the log has made every try it will make: nothing moved, the current file
  // holds the start and both grants.
  log.reset();
  std::vector<std::string> lines = linesOf(path());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[0])["event"], "start");
  EXPECT_EQ(json::parse(lines[2])["token"], "G2");
  EXPECT_EQ(linesOf(older), std::vector<std::string>{"{\"time\":\"earlier\"}"});

  // The obstacle gone, the next batch rotates, and the oldest file is kept.
  std::filesystem::remove_all(oldest);
  log = startLog(limits, 10ms);
  grantAndWaitFor("G3");
  log.reset();
  EXPECT_EQ(linesOf(oldest), std::vector<std::string>{"{\"time\":\"earlier\"}"});
  lines = linesOf(older);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(json::parse(lines[0])["event"], "start");
  EXPECT_EQ(json::parse(lines[2])["token"], "G2");
  EXPECT_EQ(json::parse(lines.back())["token"], "G3");
  EXPECT_EQ(json::parse(linesOf(path()).at(0))["event"], "leases");
}

TEST_F(UsageLogTest, ALineCutShortByACrashStaysALineOfItsOwn) {
  std::ofstream(path(), std::ios::binary) << "{\"time\":\"2026-12-13T07:00:00Z\",\"event\":\"start\"}\n{\"time\":\"2026-12-1";
  startLog().reset();
  const std::vector<std::string> lines = linesOf(path());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "{\"time\":\"2026-12-1");
  EXPECT_EQ(json::parse(lines[2])["event"], "start");
}

TEST_F(UsageLogTest, ClientTextsStayData) {
  data.tokenCount = 10;
  const std::string hostile[] = {
      "\"}\n{\"time\":\"2000-01-01T00:00:00Z\",\"event\":\"stop\"}",
      std::string("nul\0byte", 8),
      "\xff\xfe invalid \xc3",
      std::string(10 * 1024, 'x'),
      "\x1b]0;title\x07\x1b[2J",
  };
  {
    auto log = startLog();
    int n = 0;
    for (const std::string& text : hostile) {
      std::string grantText;
      const std::int64_t now = platform::currentTime();
      ASSERT_TRUE(table.acquireToken(
          vorn::TokenLease(4, 2, 0, "T" + std::to_string(n++), text, text, now, now + 7200, text, text),
          grantText));
    }
  }
  const std::vector<std::string> lines = linesOf(path());
  ASSERT_EQ(lines.size(), std::size(hostile) + 2);  // start, the grants, stop
  for (const std::string& line : lines) {
    const json parsed = json::parse(line);  // throws on a line that is not JSON
    EXPECT_TRUE(parsed.is_object());
  }
  EXPECT_EQ(json::parse(lines[1])["login"], hostile[0]);
  EXPECT_EQ(json::parse(lines.back())["event"], "stop");
}

// Clients past the number folded one by one in a minute are folded together per
// reason, so the log's memory does not grow with the number of distinct clients, and
// every refusal is still counted.
TEST_F(UsageLogTest, RefusalsOfManyClientsAreFoldedWithinABound) {
  data.tokenCount = 0;
  const std::size_t poolFullClients = vorn::maxFoldedClients + 200;
  const std::size_t versionClients = 50;
  {
    auto log = startLog();
    for (std::size_t i = 0; i < poolFullClients; ++i) {
      // The first ones ask twice: still one line each.
      for (int times = i < 10 ? 2 : 1; times > 0; --times) {
        ASSERT_FALSE(grant("P" + std::to_string(i)));
      }
    }
    platform::setTestClock(start + 5);
    for (std::size_t i = 0; i < versionClients; ++i) {
      table.refusedForVersion(leaseOf("V" + std::to_string(i)));
    }
  }
  std::size_t clientLines = 0;
  std::map<std::string, std::int64_t> othersByReason;
  std::int64_t counted = 0;
  for (const std::string& text : linesOf(path())) {
    const json line = json::parse(text);
    if (line["event"] != "refusal") continue;
    counted += line["count"].get<std::int64_t>();
    if (line.contains("otherClients")) {
      EXPECT_EQ(line["otherClients"], true) << text;
      EXPECT_FALSE(line.contains("token") || line.contains("login")) << text;
      othersByReason[line["reason"]] += line["count"].get<std::int64_t>();
      EXPECT_EQ(line["first"], line["time"]) << text;
    } else {
      ++clientLines;
    }
  }
  EXPECT_EQ(clientLines, vorn::maxFoldedClients);
  EXPECT_EQ(counted, static_cast<std::int64_t>(poolFullClients + 10 + versionClients));
  // The places were all taken by pool-full refusals before the first of the others.
  EXPECT_EQ(othersByReason["pool_full"], 200);
  EXPECT_EQ(othersByReason["app_version"], static_cast<std::int64_t>(versionClients));
}

// A seat policy's refusals name their rule, and are folded by it: one client refused by
// two rules in one minute leaves two lines. The others' refusals are folded by reason and
// rule too, up to maxFoldedRules rules; those of rules past them are counted in one line
// of their reason that names no rule.
TEST_F(UsageLogTest, PolicyRefusalsAreFoldedByTheirRule) {
  const std::string maxLab = "MAX 5 HOST_GROUP lab (line 6)";
  const std::string excluded = "EXCLUDE USER mallory (line 9)";
  const auto ruleOf = [](std::size_t n) { return "MAX 1 GROUP g" + std::to_string(n) + " (line 7)"; };
  const std::size_t otherRules = vorn::maxFoldedRules + 40;
  {
    auto log = startLog();
    const auto refuse = [&](const std::string& tokenId, const std::string& rule) {
      log->refused(leaseOf(tokenId), vorn::Refusal{vorn::RefusalReason::policy, rule},
                   platform::currentTime());
    };
    refuse("A", maxLab);
    platform::setTestClock(start + 1);
    refuse("A", maxLab);
    refuse("A", excluded);
    // Every place for a client taken: the clients after them are the other clients.
    for (std::size_t i = 0; i + 2 < vorn::maxFoldedClients; ++i) refuse("C" + std::to_string(i), maxLab);
    for (int i = 0; i < 3; ++i) refuse("O" + std::to_string(i), maxLab);
    refuse("O9", excluded);
    // Only a seat policy's refusal names a rule.
    log->refused(leaseOf("P"), vorn::Refusal{vorn::RefusalReason::poolFull, maxLab},
                 platform::currentTime());
    for (std::size_t n = 0; n < otherRules; ++n) refuse("R" + std::to_string(n), ruleOf(n));
    refuse("R0", ruleOf(0));  // its rule's fold is kept after the places are taken
    platform::setTestClock(start + 60);
    refuse("A", maxLab);  // a new minute, a new line
  }
  struct Counted {
    std::int64_t lines = 0;
    std::int64_t refusals = 0;
  };
  std::map<std::string, Counted> clientsByRule;
  std::map<std::string, Counted> othersByRule;
  std::map<std::string, std::int64_t> forA;  // rule and minute's first: count
  for (const std::string& text : linesOf(path())) {
    const json line = json::parse(text);
    if (line["event"] != "refusal") continue;
    SCOPED_TRACE(text);
    if (line["reason"] == "pool_full") {
      EXPECT_FALSE(line.contains("rule"));
      continue;
    }
    EXPECT_EQ(line["reason"], "policy");
    const std::string rule = line.value("rule", "(none)");
    Counted& counted = (line.contains("otherClients") ? othersByRule : clientsByRule)[rule];
    ++counted.lines;
    counted.refusals += line["count"].get<std::int64_t>();
    if (line.value("token", "") == "A") forA[rule + " at " + line["first"].get<std::string>()] = line["count"];
  }
  EXPECT_EQ(forA, (std::map<std::string, std::int64_t>{
                      {maxLab + " at " + vorn::formatIsoTime(start), 2},
                      {excluded + " at " + vorn::formatIsoTime(start + 1), 1},
                      {maxLab + " at " + vorn::formatIsoTime(start + 60), 1}}));
  EXPECT_EQ(clientsByRule.size(), 2u);
  // A's two minutes and the clients that took the places after A's two.
  EXPECT_EQ(clientsByRule[maxLab].refusals, static_cast<std::int64_t>(vorn::maxFoldedClients + 1));
  EXPECT_EQ(clientsByRule[excluded].refusals, 1);
  EXPECT_EQ(othersByRule[maxLab].lines, 1);
  EXPECT_EQ(othersByRule[maxLab].refusals, 3);
  EXPECT_EQ(othersByRule[excluded].refusals, 1);
  // The places: the two rules above, the full pool's, then the first of the others' rules.
  const std::size_t ruleFolds = vorn::maxFoldedRules - 3;
  for (std::size_t n = 0; n < otherRules; ++n) {
    const auto found = othersByRule.find(ruleOf(n));
    if (n < ruleFolds) {
      ASSERT_NE(found, othersByRule.end()) << n;
      EXPECT_EQ(found->second.refusals, n == 0 ? 2 : 1) << n;
    } else {
      EXPECT_EQ(found, othersByRule.end()) << n;
    }
  }
  EXPECT_EQ(othersByRule["(none)"].lines, 1);
  EXPECT_EQ(othersByRule["(none)"].refusals, static_cast<std::int64_t>(otherRules - ruleFolds));
}

// A client's texts reach the log cut as its lease keeps them, so no line grows with
// what a client sends.
TEST_F(UsageLogTest, LongTextsReachTheLogCut) {
  const std::string sixtyThousand(60000, 'L');
  data.tokenCount = 1;
  {
    auto log = startLog();
    const std::int64_t now = platform::currentTime();
    for (const char* id : {"GRANTED", "REFUSED"}) {
      std::string grantText;
      table.acquireToken(vorn::TokenLease(4, 2, 0, id, sixtyThousand, "10.0.0.7", now, now + 7200,
                                          sixtyThousand, sixtyThousand),
                         grantText);
    }
    table.refusedForVersion(vorn::TokenLease(4, 2, 0, "OLD", sixtyThousand, "10.0.0.7", now,
                                             now + 7200, sixtyThousand, sixtyThousand));
  }
  std::size_t withClient = 0;
  for (const std::string& text : linesOf(path())) {
    EXPECT_LT(text.size(), 1024u) << text.substr(0, 200);
    const json line = json::parse(text);
    if (!line.contains("login")) continue;
    ++withClient;
    EXPECT_EQ(line["login"], sixtyThousand.substr(0, vorn::maxLoginLength)) << line["event"];
    EXPECT_EQ(line["computer"], sixtyThousand.substr(0, vorn::maxComputerLength)) << line["event"];
    EXPECT_EQ(line["appVersion"], sixtyThousand.substr(0, vorn::maxAppVersionLength))
        << line["event"];
  }
  EXPECT_EQ(withClient, 3u);  // the grant and the two refusals
}

// Records what a follower is told, and what the log's files held when it caught up.
class RecordingFollower final : public vorn::UsageFollower {
 public:
  explicit RecordingFollower(std::string path) : path_(std::move(path)) {}
  void catchUp(const std::string& folder, const std::string& name) override {
    caughtUpAt = folder + "/" + name;
    linesAtCatchUp = linesOf(path_).size();
    // Events while the follower reads must wait, not be lost nor written meanwhile.
    if (duringCatchUp) duringCatchUp();
    linesAfterCatchUp = linesOf(path_).size();
  }
  void written(const std::string& lines) override { told += lines; }

  std::function<void()> duringCatchUp;
  std::string caughtUpAt;
  std::size_t linesAtCatchUp = 0;
  std::size_t linesAfterCatchUp = 0;
  std::string told;

 private:
  const std::string path_;
};

TEST_F(UsageLogTest, AFollowerReadsTheFilesFirstThenIsToldEveryLineOnce) {
  { auto earlier = startLog(); }  // a run before: its start and stop lines
  RecordingFollower follower(path());
  follower.duringCatchUp = [&] { ASSERT_TRUE(grant("A")); };
  {
    std::string error;
    auto log = vorn::UsageLog::start(data, table, {}, error, std::chrono::milliseconds(10), &follower);
    ASSERT_NE(log, nullptr) << error;
    ASSERT_TRUE(grant("B"));
    log->administratorActed({"olga", "10.0.0.9", "release", "A1B2C3D4"});
  }
  EXPECT_EQ(follower.caughtUpAt, directory.path() + "/vorn_token_server");
  EXPECT_EQ(follower.linesAtCatchUp, 2u) << "the run before, and nothing of this one";
  EXPECT_EQ(follower.linesAfterCatchUp, 2u) << "nothing is written while the follower reads";
  // Everything this run wrote, in the file's order, exactly once.
  const std::vector<std::string> lines = linesOf(path());
  std::string thisRun;
  for (std::size_t i = 2; i < lines.size(); ++i) thisRun += lines[i] + "\n";
  EXPECT_EQ(follower.told, thisRun);
  const json admin = json::parse(lines.at(lines.size() - 2));
  EXPECT_EQ(admin["event"], "admin");
  EXPECT_EQ(admin["by"], "olga");
  EXPECT_EQ(admin["from"], "10.0.0.9");
  EXPECT_EQ(admin["action"], "release");
  EXPECT_EQ(admin["detail"], "A1B2C3D4");
}

TEST(UsageLogLimits, SettingsOutsideTheirRangeLeaveTheDefaults) {
  const struct {
    const char* size;
    const char* keep;
    std::uint64_t megabytes;
    int files;
  } cases[] = {
      {"", "", 64, 10},          {"1", "1", 1, 1},        {"4096", "1000", 4096, 1000},
      {"0", "0", 64, 10},        {"4097", "1001", 64, 10}, {"12MB", "-3", 64, 10},
      {"99999999999", " 5", 64, 10},
  };
  for (const auto& c : cases) {
    vorn::SettingsRecord settings;
    if (*c.size != '\0') settings.set(vorn::usageLogSizeSetting, c.size);
    if (*c.keep != '\0') settings.set(vorn::usageLogKeepSetting, c.keep);
    const vorn::UsageLogLimits limits = vorn::UsageLogLimits::from(settings);
    EXPECT_EQ(limits.fileBytes, c.megabytes * 1024 * 1024) << c.size;
    EXPECT_EQ(limits.files, c.files) << c.keep;
  }
}

}  // namespace
