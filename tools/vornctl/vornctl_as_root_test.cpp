// vornctl run by root on the state directory of a service that runs as another user, as
// an operator prepares the first start of the installed service: every file it leaves
// in the directory must be the directory owner's, and the service, started afterwards
// as that user, must be able to save over them. Only root can give files away, so the
// test needs root; as anyone else it skips.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/spawned_program.h"
#include "tests/support/temp_state.h"
#include "tools/vornctl/vornctl_texts.h"
#include "usage/usage_log.h"

namespace {

using namespace std::chrono_literals;

constexpr auto patience = 30s;
constexpr uid_t serviceUser = SpawnedProgram::unprivilegedUser;

ProgramRun vornctl(const std::vector<std::string>& arguments) {
  return runToEnd(SpawnedProgram::Launch(VORNCTL_PATH, arguments), patience);
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry of `directory` whose owner or group is not the service user's, with what
// it is owned by.
std::vector<std::string> notTheServiceUsers(const std::string& directory) {
  std::vector<std::string> others;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0 || status.st_uid != serviceUser ||
        status.st_gid != serviceUser) {
      others.push_back(entry.path().filename().string() + " (" + std::to_string(status.st_uid) +
                       ":" + std::to_string(status.st_gid) + ")");
    }
  }
  return others;
}

TEST(VornctlAsRoot, LeavesTheServiceUsersFilesThatTheServiceSavesOver) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: only root can make files for another user";
  }
  TempStateDirectory state;
  ASSERT_EQ(::chown(state.path().c_str(), serviceUser, serviceUser), 0);
  const int port = freePort();
  ASSERT_GT(port, 0);

  // The first-run steps: the port and address the service needs, a pool, and a setting
  // of the settings record, which is a file of its own.
  const std::vector<std::vector<std::string>> steps = {
      {"set", "port", std::to_string(port)},
      {"set", "address", "127.0.0.1"},
      {"set", "pool", "5"},
      {"set", vorn::usageLogKeepSetting, "3"},
  };
  for (const auto& step : steps) {
    const ProgramRun run = vornctl(step);
    ASSERT_EQ(run.exitCode, 0) << step[1] << ": " << run.errors;
  }
  // The record, the settings record and the lock at least, so that the check below has
  // something to look at.
  EXPECT_GE(std::distance(std::filesystem::directory_iterator(state.path()),
                          std::filesystem::directory_iterator()),
            3);
  EXPECT_EQ(notTheServiceUsers(state.path()), std::vector<std::string>());

  // The service as that user, without any privilege: it starts on what vornctl stored,
  // and saves a change over the record root made.
  const std::string eventLog = state.path() + "/events.log";
  SpawnedProgram::Launch launch(VORN_SERVER_PATH);
  launch.argv0 = state.path() + "/vorn-service";
  launch.environment = {{"VORN_EVENT_LOG_FILE", eventLog}, {"NOTIFY_SOCKET", ""}};
  launch.unprivileged = true;
  SpawnedProgram service(launch);
  ASSERT_TRUE(service.started()) << VORN_SERVER_PATH;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (fileText(eventLog).find("INFO Service is running.\n") == std::string::npos) {
    ASSERT_FALSE(service.exitCode().has_value()) << fileText(eventLog);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << fileText(eventLog);
    std::this_thread::sleep_for(20ms);
  }

  const ProgramRun change = vornctl({"set", "pool", "6"});
  EXPECT_EQ(change.exitCode, 0) << change.errors << fileText(eventLog);
  EXPECT_NE(change.output.find(vornctl::byServerText), std::string::npos) << change.output;

  ASSERT_TRUE(service.sendSignal(SIGTERM));
  EXPECT_EQ(service.waitForExit(patience), 0) << fileText(eventLog);
  EXPECT_EQ(fileText(eventLog).find("ERROR "), std::string::npos) << fileText(eventLog);
  EXPECT_EQ(notTheServiceUsers(state.path()), std::vector<std::string>());
}

}  // namespace
