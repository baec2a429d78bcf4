// The service run mode as systemd meets it: the real server program, started under a
// path that contains "service", with a notification socket of the test's own in
// NOTIFY_SOCKET and its event log turned into a file (VORN_EVENT_LOG_FILE), which is
// where everything the service has to say ends up. A state directory of the test's own
// keeps the servers it starts apart from any other server on the computer: only
// servers on one state directory turn each other away. Every server a test starts has
// ended when the test ends.
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/fixed_texts.h"
#include "state/data.h"
#include "tests/support/fault_store.h"
#include "state/profile.h"
#include "tests/support/free_port.h"
#include "tests/support/marker_holder.h"
#include "tests/support/port_holder.h"
#include "tests/support/raw_http.h"
#include "tests/support/spawned_program.h"
#include "tests/support/temp_state.h"
#include "http/response_builder.h"
#include "http/server_start.h"

namespace {

using namespace std::chrono_literals;

// The bound of every wait for the server to start or to report.
constexpr auto patience = 10s;
// The bound of the wait for the stop: the service looks at its stop event every two
// seconds.
constexpr auto stopPatience = 5s;

// What the service logs about its own life, as it logs it.
constexpr char runningEntry[] = "INFO Service is running.\n";
constexpr char stoppedEntry[] = "INFO Service is stopped.\n";

constexpr char loopback[] = "127.0.0.1";

std::string recordFor(int port, const std::string& address) {
  return "5|0|" + std::to_string(port) + "|0||" + address;
}

std::string probeAnswer(int port) {
  const std::string reply = rawExchange(port, std::string("GET ") + vorn::profile().probePath() +
                                                  " HTTP/1.0\r\n\r\n");
  const std::size_t headEnd = reply.find("\r\n\r\n");
  return headEnd == std::string::npos ? std::string() : reply.substr(headEnd + 4);
}

// The socket systemd listens on for a service's state notifications.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof address.sun_path) {
      close();
      return;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
  }
  ~NotifySocket() {
    close();
    ::unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // The next notification, or nothing when none came within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string path_;
  int fd_ = -1;
};

class ServiceModeTest : public ::testing::Test {
 protected:
  static std::string recordName() {
    FaultStore unused;
    return Data(storeBaseName, "", unused).storeName;
  }
  void storeRecord(const std::string& bytes) { state.writeRecordBytes(recordName(), bytes); }

  // The server in service mode; `notifySocket` empty for no notifications.
  std::unique_ptr<SpawnedProgram> startService(const std::string& notifySocket = "") const {
    SpawnedProgram::Launch launch(VORN_SERVER_PATH);
    launch.argv0 = state.path() + "/vorn-service";
    launch.environment = {{"VORN_EVENT_LOG_FILE", eventLogPath()}, {"NOTIFY_SOCKET", notifySocket}};
    auto service = std::make_unique<SpawnedProgram>(launch);
    EXPECT_TRUE(service->started()) << VORN_SERVER_PATH;
    return service;
  }

  std::string eventLogPath() const { return state.path() + "/events.log"; }

  std::string eventLog() const {
    std::ifstream in(eventLogPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Whether `entry` reaches the event log within `timeout`. The log is a plain file
  // the service appends to, so it is read again until the entry is there.
  bool eventLogShows(const std::string& entry, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (eventLog().find(entry) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  TempStateDirectory state;
};

TEST_F(ServiceModeTest, RunsUntilStoppedAndTellsSystemd) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  storeRecord(recordFor(port, loopback));
  NotifySocket systemd(state.path() + "/notify");
  ASSERT_TRUE(systemd.bound());

  auto service = startService(systemd.path());
  ASSERT_EQ(systemd.receive(patience), std::optional<std::string>("READY=1")) << eventLog();
  // Ready means serving: the port answers at once, and the log says it runs.
  EXPECT_EQ(probeAnswer(port), ackText);
  EXPECT_NE(eventLog().find(runningEntry), std::string::npos) << eventLog();

  ASSERT_TRUE(service->sendSignal(SIGTERM));
  EXPECT_EQ(systemd.receive(stopPatience), std::optional<std::string>("STOPPING=1"));
  EXPECT_EQ(service->waitForExit(stopPatience), 0) << eventLog();
  // Nothing more after the stop was announced.
  EXPECT_EQ(systemd.receive(0ms), std::nullopt);

  const std::string log = eventLog();
  const std::size_t running = log.find(runningEntry);
  const std::size_t stopped = log.find(stoppedEntry);
  ASSERT_NE(running, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(running, stopped) << log;
  EXPECT_EQ(log.find("ERROR "), std::string::npos) << log;
}

// A start the service refuses is a failed start for systemd: no READY=1, and an exit
// status that is not 0, so that `systemctl start` fails and Restart=on-failure applies.
// The reason is in the log.
TEST_F(ServiceModeTest, RefusedStartsAreLoggedAndEndTheServiceWithoutReady) {
  const std::string recordPath = state.path() + "/" + recordName() + ".record";
  struct Case {
    const char* name;
    // Empty: no record at all.
    std::string record;
    std::string error;  // the first line of the error entry
    int exitStatus;
    bool portHeldOnAllInterfaces = false;
    bool recordIsDirectory = false;  // a record that is there but cannot be read
  };
  const int heldPort = freePort();
  ASSERT_GT(heldPort, 0);
  const Case cases[] = {
      {"stored port reserved for another protocol", recordFor(25, loopback), portBlockedText, 1},
      {"stored port out of range", recordFor(70000, loopback), portRangeText, 1},
      {"no stored record", "", portRangeText, 1},
      // All interfaces are not probed beforehand: only binding the port fails.
      {"the port is taken on all interfaces", recordFor(heldPort, anyAddressText),
       startFailedText, 1, true},
      {"the record cannot be read", "",
       std::string(stateUnreadableText) + ": open " + recordPath +
           ": it is not a regular file, so it is left alone",
       10, false, true},
  };
  NotifySocket systemd(state.path() + "/notify");
  ASSERT_TRUE(systemd.bound());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(eventLogPath().c_str());
    std::filesystem::remove_all(recordPath);
    if (!c.record.empty()) storeRecord(c.record);
    if (c.recordIsDirectory) std::filesystem::create_directory(recordPath);
    std::optional<PortHolder> holder;
    if (c.portHeldOnAllInterfaces) {
      holder.emplace("0.0.0.0", heldPort);
      ASSERT_TRUE(holder->listening());
    }

    auto service = startService(systemd.path());
    EXPECT_EQ(service->waitForExit(patience), c.exitStatus) << eventLog();
    EXPECT_EQ(systemd.receive(0ms), std::nullopt) << "systemd was told of a start";
    const std::string log = eventLog();
    EXPECT_NE(log.find("ERROR " + c.error + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(runningEntry), std::string::npos) << log;
  }
}

// A service answers its requests without a line for each: under systemd a line per
// request passes journald's rate limit, which then drops the service's errors too. A
// burst shows up as one summary line, and an error that follows it is written. The
// error: a pool change, which saves the whole record, finds a directory where the
// record goes.
TEST_F(ServiceModeTest, ABurstOfRequestsIsSummedUpAndAnErrorAfterItIsWritten) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  storeRecord(recordFor(port, loopback));
  NotifySocket systemd(state.path() + "/notify");
  ASSERT_TRUE(systemd.bound());
  auto service = startService(systemd.path());
  ASSERT_EQ(systemd.receive(patience), std::optional<std::string>("READY=1")) << eventLog();

  constexpr int burst = 100;
  const std::string prefix = "/vorn/token";
  for (int i = 0; i < burst; ++i) {
    const std::string token = "burst" + std::to_string(i);
    rawExchange(port, "GRANT " + prefix + "?2&token=" + token + "&login=l&computer=c&version=1"
                      " HTTP/1.0\r\n\r\n");
    rawExchange(port, "RENEW " + prefix + "?2&" + token + " HTTP/1.0\r\n\r\n");
    ASSERT_EQ(probeAnswer(port), ackText) << i;
  }
  const std::string recordPath = state.path() + "/" + recordName() + ".record";
  std::filesystem::remove(recordPath);
  std::filesystem::create_directories(recordPath + "/kept");
  runToEnd(SpawnedProgram::Launch(VORNCTL_PATH, {"set", "pool", "30"}), patience);
  const std::string saveError = "ERROR The server state cannot be saved";
  EXPECT_TRUE(eventLogShows(saveError, patience)) << eventLog() << service->output();

  ASSERT_TRUE(service->sendSignal(SIGTERM));
  EXPECT_EQ(service->waitForExit(stopPatience), 0) << eventLog();
  const std::string log = eventLog();
  const std::string counts = ": " + std::to_string(burst) + " token requests, " +
                             std::to_string(burst) + " renewals, " + std::to_string(burst) +
                             " probes.\n";
  const std::size_t summary = log.find(counts);
  EXPECT_NE(summary, std::string::npos) << log;
  EXPECT_LT(summary, log.find(stoppedEntry)) << log;
  EXPECT_EQ(log.find("Token requested"), std::string::npos) << log;
  EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 10) << log;
  // Nothing goes to a standard output that nobody reads.
  EXPECT_EQ(service->output().find("Token requested"), std::string::npos) << service->output();
  EXPECT_EQ(service->output().find("cannot be saved"), std::string::npos) << service->output();
}

TEST_F(ServiceModeTest, AnotherRunningInstanceIsLoggedAndEndsTheService) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  storeRecord(recordFor(port, loopback));
  SpawnedProgram console(SpawnedProgram::Launch(VORN_SERVER_PATH));
  ASSERT_TRUE(console.started());
  ASSERT_TRUE(console.readUntil(commandsHeaderText, patience)) << console.output();
  ASSERT_TRUE(console.readUntil(promptMarkerText, patience)) << console.output();

  {
    NotifySocket systemd(state.path() + "/notify");
    ASSERT_TRUE(systemd.bound());
    auto service = startService(systemd.path());
    EXPECT_EQ(service->waitForExit(patience), 10) << eventLog();
    EXPECT_EQ(systemd.receive(0ms), std::nullopt) << "systemd was told of a start";
    const std::string log = eventLog();
    EXPECT_NE(log.find(std::string("ERROR ") + alreadyRunningText + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(runningEntry), std::string::npos) << log;
  }

  EXPECT_EQ(probeAnswer(port), ackText);
  ASSERT_TRUE(console.writeInput(std::string(uninstallCommand) + "\n"));
  EXPECT_EQ(console.waitForExit(patience), 0) << console.output();
}

}  // namespace
