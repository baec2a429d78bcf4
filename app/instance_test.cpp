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

// What a claim in a child process found.
struct ChildClaim {
  bool ran = false;  // false when the child could not become the user nobody
  platform::MarkerClaim::Outcome outcome = platform::MarkerClaim::Outcome::failed;
  std::string error;
  bool accessDenied = false;
};

// Asks isAlreadyRunning in a child process, as whoever claims the marker keeps it for
// life. With `unprivileged` the child may not write where root may: as root it becomes
// the user nobody first.
ChildClaim claimInChild(bool unprivileged) {
  int report[2];
  if (pipe(report) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    constexpr uid_t nobody = 65534;
    if (unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) {
      _exit(2);
    }
    const platform::MarkerClaim claim = isAlreadyRunning();
    const std::string text = std::to_string(static_cast<int>(claim.outcome)) +
                             (claim.accessDenied ? "d" : "-") + claim.error;
    (void)!write(report[1], text.data(), text.size());
    _exit(0);
  }
  close(report[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(report[0]);
  ChildClaim claim;
  if (exitStatusOf(child) != 0 || text.size() < 2) return claim;
  claim.ran = true;
  claim.outcome = static_cast<platform::MarkerClaim::Outcome>(text[0] - '0');
  claim.accessDenied = text[1] == 'd';
  claim.error = text.substr(2);
  return claim;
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
    using Outcome = platform::MarkerClaim::Outcome;
    const bool first = isAlreadyRunning().outcome == Outcome::claimed;
    const bool second = isAlreadyRunning().outcome == Outcome::held;
    _exit(first && second ? 0 : 1);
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

// "Another server runs" is said only when one does. Where the lock file can be neither
// made nor opened, or not locked, that cannot be told, and the claim says which call
// failed and why; a lock file that can only be read still shows a server that runs, and
// is claimed when none does.
TEST(SingleInstance, WhereTheStateCannotBeUsedTheClaimNamesTheFailingCall) {
  using Outcome = platform::MarkerClaim::Outcome;
  struct Case {
    const char* name;
    bool belowPlainFile;  // the state directory's path runs through a plain file
    bool lockFileThere;   // a lock file that anyone may read, made beforehand
    bool serverRuns;
    bool unprivileged;    // asked by a user who may not write in the state directory
    Outcome outcome;
    const char* error;    // part of the error, for `failed`
    bool accessDenied;
  } cases[] = {
      {"state directory below a plain file", true, false, false, false, Outcome::failed,
       "/plain/state: Not a directory (errno ", false},
      {"directory the user may not write, no lock file", false, false, false, true,
       Outcome::failed, "/vorn_token_server.lock: Permission denied (errno ", true},
      {"directory the user may not write, a lock file, no server", false, true, false, true,
       Outcome::claimed, "", false},
      // The server's lock file is its own user's alone, so that nobody else can hold it.
      {"directory the user may not write, a server runs", false, true, true, true,
       Outcome::failed, "/vorn_token_server.lock: Permission denied (errno ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempStateDirectory state;
    if (c.belowPlainFile) {
      const std::string plainFile = state.path() + "/plain";
      std::ofstream(plainFile) << "x";
      setenv("STATE_DIRECTORY", (plainFile + "/state").c_str(), 1);
    }
    if (c.lockFileThere) {
      FaultStore unused;
      const std::string lockFile =
          state.path() + "/" + Data(storeBaseName, "", unused).storeName + ".lock";
      std::ofstream{lockFile};
      chmod(lockFile.c_str(), 0644);
    }
    std::optional<MarkerHolder> server;
    if (c.serverRuns) {
      server.emplace();
      ASSERT_TRUE(server->claimed());
    }
    // Open to look into, closed to writes (root's child drops its rights instead).
    if (c.unprivileged) {
      ASSERT_EQ(chmod(state.path().c_str(), 0555), 0);
    }
    const ChildClaim claim = claimInChild(c.unprivileged);
    chmod(state.path().c_str(), 0700);
    ASSERT_TRUE(claim.ran) << "could not become the user nobody";
    EXPECT_EQ(claim.outcome, c.outcome);
    EXPECT_EQ(claim.error.empty(), *c.error == '\0') << claim.error;
    EXPECT_NE(claim.error.find(c.error), std::string::npos) << claim.error;
    EXPECT_EQ(claim.error.rfind("open ", 0) == 0, *c.error != '\0') << claim.error;
    EXPECT_EQ(claim.accessDenied, c.accessDenied);
  }
}

}  // namespace
