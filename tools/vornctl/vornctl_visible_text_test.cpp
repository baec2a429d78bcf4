// Whatever vornctl prints in its text forms, every text that came from a client or from
// the server over its channel is visible text: ESC sequences, C0 and C1 controls, DEL
// and bytes that are not UTF-8 reach root's terminal as `\xHH`, never as commands. The
// server's side runs as the service's user, so a compromised service must not be able
// to drive the administrator's terminal either: here a made-up server answers vornctl
// over the real channel with such texts in every field.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/fixed_texts.h"
#include "log/service_name.h"
#include "log/visible_text.h"
#include "platform/admin_channel.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "state/token_lease.h"
#include "tests/support/spawned_program.h"
#include "tests/support/temp_state.h"
#include "tests/support/usage_fixture.h"

namespace {

using namespace vorn::report;

using namespace std::chrono_literals;

constexpr auto patience = 30s;

// A window title, a screen clearing, BEL, C1's CSI raw and escaped, DEL, and a line
// break with a forged line after it, as JSON text.
const std::string hostile =
    "\\u001b]0;owned\\u0007\\u001b[2J\xC2\x9B" "2J\\u009b\\u007f\\r\\nforged";

// The first line of `output` that holds a byte a terminal may obey, or that is not
// UTF-8 ("" when there is none). Line breaks are the program's own; a CSV line ends in
// a carriage return before them.
std::string lineWithControl(const std::string& output) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (vorn::visibleText(line) != line) return vorn::visibleText(line);
    start = end + 1;
  }
  return "";
}

// A server's channel that answers every request with one fixed line.
class ScriptedChannel {
 public:
  ScriptedChannel() {
    std::string error;
    listener_ = platform::listenForAdmin(serviceName, Data::storeNameFor(storeBaseName), error);
    EXPECT_NE(listener_, nullptr) << error;
    if (listener_) thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedChannel() {
    if (listener_) listener_->close();
    if (thread_.joinable()) thread_.join();
  }
  ScriptedChannel(const ScriptedChannel&) = delete;
  ScriptedChannel& operator=(const ScriptedChannel&) = delete;

  void answerWith(const std::string& line) {
    std::lock_guard<std::mutex> guard(mutex_);
    answer_ = line;
  }

 private:
  void serve() {
    while (std::unique_ptr<platform::AdminConnection> client = listener_->accept()) {
      std::string request;
      char buffer[4096];
      while (request.find('\n') == std::string::npos) {
        const long got = client->read(buffer, sizeof buffer, patience);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      std::string answer;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        answer = answer_;
      }
      client->write(answer + "\n", patience);
    }
  }

  std::unique_ptr<platform::AdminListener> listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::string answer_;
};

TEST(VornctlVisibleText, NoTextFromAClientOrTheServerReachesTheTerminalAsAControl) {
  TempStateDirectory directory;
  const std::string h = "\"" + hostile + "\"";
  const std::string lease = "{\"token\":" + h + ",\"login\":" + h + ",\"computer\":" + h +
                            ",\"ip\":" + h + ",\"appVersion\":" + h +
                            ",\"issuedAt\":1797109200,\"expiresAt\":4000000000}";
  const std::string server = "{\"running\":true,\"since\":1797109200,\"listeningAddress\":" + h +
                             ",\"listeningPort\":8080,\"record\":" + h + ",\"recordDamage\":" +
                             h + ",\"damagedRecordCopy\":" + h + ",\"journal\":" + h +
                             ",\"lastSaved\":1797109200,\"settingsRecord\":" + h + "}";
  const std::string state = "{\"port\":8080,\"address\":" + h +
                            ",\"pool\":5,\"dateValue\":0,\"requiredAppVersion\":" + h +
                            ",\"inUse\":1,\"leases\":[" + lease + "],\"settings\":{" + h + ":" +
                            h + "}}";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string answer;
    // A text that shows the hostile one was printed, escaped.
    std::string shown;
  };
  const Case cases[] = {
      {"show", {"show"}, "{\"ok\":true,\"server\":" + server + ",\"state\":" + state + "}",
       "Record: \\x1B]0;owned"},
      {"show, a server that is not running",
       {"show"},
       "{\"ok\":true,\"server\":{\"running\":false,\"recordLoaded\":false,\"record\":" + h +
           ",\"recordDamage\":" + h + "},\"state\":" + state + "}",
       "Damaged record: \\x1B]0;owned"},
      {"status", {"status"}, "{\"ok\":true,\"since\":1797109200,\"pool\":5,\"inUse\":1}", "pool 5"},
      {"release", {"release", "\x1B]0;owned\x07\xC2\x9B\xFF"},
       "{\"ok\":true,\"released\":1,\"saved\":true}", "Released 1 lease"},
      {"release of no lease", {"release", "\x1B[2J\xC2\x9B\xFF"},
       "{\"ok\":true,\"released\":0,\"saved\":true}", "no lease of token identifier \\x1B[2J"},
      {"set", {"set", "pool", "3"},
       "{\"ok\":true,\"message\":" + h + ",\"inUse\":5,\"saved\":true}", "\\x1B]0;owned"},
      {"metrics", {"metrics"},
       "{\"ok\":true,\"text\":\"vorn_pool_tokens{pool=\\\"" + hostile + "\\\"} 5\\n\"}",
       "vorn_pool_tokens{pool=\"\\x1B]0;owned"},
      {"refusal", {"show"}, "{\"ok\":false,\"error\":" + h + "}",
       "the server refused: \\x1B]0;owned"},
  };
  ScriptedChannel channel;
  for (const Case& c : cases) {
    channel.answerWith(c.answer);
    const ProgramRun run = runToEnd(SpawnedProgram::Launch(VORNCTL_PATH, c.arguments), patience);
    const std::string all = run.output + run.errors;
    EXPECT_NE(all.find(c.shown), std::string::npos) << c.name << ":\n" << vorn::visibleText(all);
    EXPECT_EQ(lineWithControl(run.output), "") << c.name;
    EXPECT_EQ(lineWithControl(run.errors), "") << c.name;
  }
}

// The same texts in the record and the usage log that vornctl reads itself when no
// server runs, with bytes that are not UTF-8 too (the channel carries JSON, which holds
// none), and in the name of a folder of usage logs.
TEST(VornctlVisibleText, NoTextOfTheRecordReachesTheTerminalAsAControl) {
  TempStateDirectory directory;
  const std::string h = "\x1B]0;owned\x07\x1B[2J\xC2\x9B" "2J\x7F\xFF\xC0\xAF\xED\xA0\x80\r\nforged";
  {
    const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
    Data data(storeBaseName, "", *store);
    data.tokenCount = 5;
    data.port = 8080;
    data.requiredAppVersion = h;
    ASSERT_TRUE(data.saveState(std::vector<vorn::TokenLease>{
        vorn::TokenLease(4, 2, 0, h, h, "10.0.0.7", 1797109200, 4000000000, h, h)}));
  }
  const std::string logs = directory.path() + "/logs\x1B[2J\xC2\x9B";
  std::filesystem::create_directory(logs);
  const std::string j = "\\u001b]0;owned\\u0007\\u009b\\u007f\\r\\nforged";
  fixture::writeUsageFile(logs, "vorn.usage.jsonl",
                                   {fixture::grantLine("09:00:00", j, j, j)});
  const std::vector<std::string> report = {"report", "--utc", "--since", "2026-11-30",
                                           "--until", "2026-11-30", "--log", logs};
  const auto reportWith = [&](std::vector<std::string> more) {
    std::vector<std::string> all = report;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string shown;
  };
  const Case cases[] = {
      {"show", {"show"}, "  Login: \\x1B]0;owned"},
      {"release", {"release", h}, "Released 1 lease of token identifier \\x1B]0;owned"},
      {"report by login", reportWith({"--by", "login"}), "\\x1B]0;owned\\x07\\xC2\\x9B"},
      {"report by computer, CSV", reportWith({"--by", "computer", "--csv"}),
       "\"\\x1B]0;owned\\x07\\xC2\\x9B"},
      {"report's folder", reportWith({}), "Usage file: " + directory.path() + "/logs\\x1B[2J"},
      {"report of no log", {"report", "--log", logs + "/none"}, "logs\\x1B[2J"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = runToEnd(SpawnedProgram::Launch(VORNCTL_PATH, c.arguments), patience);
    const std::string all = run.output + run.errors;
    EXPECT_NE(all.find(c.shown), std::string::npos) << c.name << ":\n" << vorn::visibleText(all);
    EXPECT_EQ(lineWithControl(run.output), "") << c.name;
    EXPECT_EQ(lineWithControl(run.errors), "") << c.name;
  }
}

}  // namespace
