// The instance marker as the run modes and vornctl meet it. Every claim is made in a
// child process (whoever claims the marker keeps it for life) on a state directory of
// the test's own, so servers that run elsewhere on the computer, on the default state
// directory or on any other, never meet these claims.
#include "app/instance.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "app/fixed_texts.h"
#include "state/data.h"
#include "tests/support/fault_store.h"
#include "tests/support/marker_holder.h"
#include "tests/support/temp_state.h"

namespace {

// The exit status of the child `pid`, or -1 when a signal ended it.
int exitStatusOf(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Exit status of a process that could not become an unprivileged user.
constexpr int cannotDropRights = 2;

// Asks isAlreadyRunning in a child process that may not write where root may: as root
// it becomes the user nobody first. Returns 1 for true, 0 for false, or
// cannotDropRights.
int answerOfUnprivilegedProcess() {
  const pid_t child = fork();
  if (child == 0) {
    constexpr uid_t nobody = 65534;
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) {
      _exit(cannotDropRights);
    }
    _exit(isAlreadyRunning() ? 1 : 0);
  }
  return exitStatusOf(child);
}

TEST(SingleInstance, SecondProcessSeesTheFirstUntilItEnds) {
  struct Case {
    const char* name;
    void (MarkerHolder::*end)();
  } cases[] = {
      {"the first ends by itself", &MarkerHolder::release},
      {"the first is killed with kill -9", &MarkerHolder::killHard},
  };
  for (const Case& c : cases) {
    TempStateDirectory state;
    MarkerHolder first;
    ASSERT_TRUE(first.claimed()) << c.name;
    EXPECT_TRUE(instanceMarkerHeld()) << c.name;
    // A refused claim leaves the first its marker.
    EXPECT_TRUE(instanceMarkerHeld()) << c.name;
    (first.*c.end)();
    EXPECT_FALSE(instanceMarkerHeld()) << c.name;
  }
}

TEST(SingleInstance, ClaimsOnDifferentStateDirectoriesDoNotMeet) {
  TempStateDirectory first;
  MarkerHolder firstServer;
  ASSERT_TRUE(firstServer.claimed());
  {
    TempStateDirectory second;
    EXPECT_FALSE(instanceMarkerHeld());
    MarkerHolder secondServer;
    EXPECT_TRUE(secondServer.claimed());
    EXPECT_TRUE(instanceMarkerHeld());
  }
  // Back on the first directory, whose server still runs.
  EXPECT_TRUE(instanceMarkerHeld());
}

TEST(SingleInstance, ASecondClaimInTheSameProcessSeesTheFirst) {
  TempStateDirectory state;
  const pid_t child = fork();
  if (child == 0) {
    const bool first = isAlreadyRunning();
    const bool second = isAlreadyRunning();
    _exit(!first && second ? 0 : 1);
  }
  EXPECT_EQ(exitStatusOf(child), 0);
}

// The first start on a state directory that does not exist yet makes it, as the
// record's first save would, and locks the file the operator finds beside the record.
TEST(SingleInstance, AFirstClaimMakesTheStateDirectoryWithTheLockBesideTheRecord) {
  TempStateDirectory parent;
  const std::string directory = parent.path() + "/new";
  setenv("STATE_DIRECTORY", directory.c_str(), 1);  // parent restores it as it ends
  MarkerHolder server;
  ASSERT_TRUE(server.claimed());
  FaultStore unused;
  const std::string lockFile = directory + "/" + Data(storeBaseName, "", unused).storeName + ".lock";
  struct stat lock{};
  EXPECT_EQ(stat(lockFile.c_str(), &lock), 0) << lockFile;
  EXPECT_TRUE(instanceMarkerHeld());
}

// Where the lock file can be neither made nor opened, the process cannot save the record
// either: it is not told that a server runs, so that its failing save tells the operator
// the true cause. A lock file it can read still shows it a server that runs.
TEST(SingleInstance, WhereTheStateCannotBeWrittenOnlyAServerThatIsThereIsSeen) {
  struct Case {
    const char* name;
    bool belowPlainFile;  // the state directory's path runs through a plain file
    bool serverRuns;
    bool unprivileged;  // asked by a user who may not write in the state directory
    bool seen;
  } cases[] = {
      {"state directory below a plain file", true, false, false, false},
      {"directory the user may not write, no server", false, false, true, false},
      {"directory the user may not write, a server runs", false, true, true, true},
  };
  for (const Case& c : cases) {
    TempStateDirectory state;
    if (c.belowPlainFile) {
      const std::string plainFile = state.path() + "/plain";
      std::ofstream(plainFile) << "x";
      setenv("STATE_DIRECTORY", (plainFile + "/state").c_str(), 1);
    }
    std::optional<MarkerHolder> server;
    if (c.serverRuns) {
      // The lock file made under the umask a server usually has.
      const mode_t previousMask = umask(022);
      server.emplace();
      umask(previousMask);
      ASSERT_TRUE(server->claimed()) << c.name;
    }
    int answer = -1;
    if (c.unprivileged) {
      // Open to look into, closed to writes (root's child drops its rights instead).
      ASSERT_EQ(chmod(state.path().c_str(), 0555), 0) << c.name;
      answer = answerOfUnprivilegedProcess();
      chmod(state.path().c_str(), 0700);
    } else {
      answer = instanceMarkerHeld() ? 1 : 0;
    }
    ASSERT_NE(answer, cannotDropRights) << c.name << ": could not become the user nobody";
    EXPECT_EQ(answer, c.seen ? 1 : 0) << c.name;
  }
}

}  // namespace
