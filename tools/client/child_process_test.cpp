// Signal passing of ChildProcess in a process with more than one thread, as vorn-client
// exec is (its lease holder renews on a thread of its own): the signal lands on any
// thread, and the handler there must still find the child. Under ThreadSanitizer this
// also checks that the handler's view of the child is not a data race.
#include "tools/client/child_process.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace vorn::client {
namespace {

// A thread other than the one that waits for the child, for a signal to be aimed at.
// It wakes every millisecond until the test ends: ThreadSanitizer runs a signal's
// handler only when the receiving thread next enters or leaves a system call, and a
// thread blocked for good would hold it back.
class OtherThread {
 public:
  OtherThread()
      : thread_([this] {
          while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }) {}
  ~OtherThread() {
    stop_ = true;
    thread_.join();
  }
  OtherThread(const OtherThread&) = delete;
  OtherThread& operator=(const OtherThread&) = delete;

  pthread_t handle() { return thread_.native_handle(); }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool waitForFile(const std::filesystem::path& file) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(file)) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ChildProcessTest, SignalLandingOnAnotherThreadReachesTheChild) {
  const struct {
    const char* name;
    int signal;
    const char* trapped;
  } cases[] = {
      {"interrupt", SIGINT, "INT"},
      {"termination", SIGTERM, "TERM"},
  };
  for (const auto& c : cases) {
    // Started before the child, so that nothing orders its handler after start().
    OtherThread other;
    char folderPattern[] = "/tmp/vorn-child-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folderPattern), nullptr) << c.name;
    const std::filesystem::path folder = folderPattern;

    // Exits 9 on the signal, or 3 when it never comes (after at most 20 s).
    const std::string command = std::string("trap 'exit 9' ") + c.trapped +
                                "; touch \"$1/started\"; i=0; while [ $i -lt 400 ]; do "
                                "sleep 0.05; i=$((i+1)); done; exit 3";
    ChildProcess child;
    std::string error;
    int failureExit = 0;
    ASSERT_TRUE(child.start({"sh", "-c", command, "sh", folder.string()}, true, error,
                            failureExit))
        << c.name << ": " << error;
    const bool started = waitForFile(folder / "started");
    EXPECT_TRUE(started) << c.name;
    if (started) {
      EXPECT_EQ(::pthread_kill(other.handle(), c.signal), 0) << c.name;
    }
    EXPECT_EQ(child.wait(), started ? 9 : 3) << c.name;
    std::filesystem::remove_all(folder);
  }
}

// The state letter of process `pid` in /proc ('Z' once it has ended and is not reaped
// yet), or 0 when there is no such process.
char processState(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const std::size_t nameEnd = line.rfind(')');
  return nameEnd == std::string::npos || nameEnd + 2 >= line.size() ? 0 : line[nameEnd + 2];
}

// A signal that comes once the child has ended reaches no process: every signal passed
// on goes out from the thread that waits, before it reaps the child, so never to a
// process that took the ended child's id over. What can be shown here: such a signal
// disturbs nothing, there is no child to signal after the reaping, and this process's
// own handling is back once wait() has returned. The signals are raised on this thread,
// so that each is handled before raise() returns.
TEST(ChildProcessTest, SignalsAfterTheEndReachNoOtherProcess) {
  static std::atomic<int> ownCalls{0};
  struct sigaction own {};
  own.sa_handler = [](int) { ++ownCalls; };
  sigemptyset(&own.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGTERM, &own, &previous), 0);
  char folderPattern[] = "/tmp/vorn-child-test-XXXXXX";
  ASSERT_NE(::mkdtemp(folderPattern), nullptr);
  const std::filesystem::path folder = folderPattern;

  ChildProcess child;
  std::string error;
  int failureExit = 0;
  // Writes its process id, under its final name only once it is complete, and ends.
  const std::string command = "echo $$ > \"$1/pid.tmp\"; mv \"$1/pid.tmp\" \"$1/pid\"; exit 5";
  ASSERT_TRUE(child.start({"sh", "-c", command, "sh", folder.string()}, true, error, failureExit))
      << error;
  ASSERT_TRUE(waitForFile(folder / "pid"));
  int pid = 0;
  std::ifstream(folder / "pid") >> pid;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (processState(pid) != 'Z' && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(processState(pid), 'Z') << "the child has ended and waits to be reaped";

  EXPECT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(child.wait(), 5);
  EXPECT_EQ(ownCalls.load(), 0) << "the signal was taken over until wait() returned";
  EXPECT_FALSE(child.sendSignal(SIGTERM)) << "no child to signal after the reaping";

  EXPECT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(ownCalls.load(), 1) << "this process's own handling is back";
  ::sigaction(SIGTERM, &previous, nullptr);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vorn::client
