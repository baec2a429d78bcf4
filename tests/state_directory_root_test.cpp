// Root's programs on a state directory that belongs to the service's user, who may have
// planted anything at the names the programs use there: a link to a file of root's, a
// second name (hard link) of such a file, a fifo. vornctl (show, set, release, report)
// and a console session, all run as root, must neither change that file (its bytes,
// mode, owner) nor take what it holds into the state. And every file the programs
// make or find there is for the service's user alone: files 0600, the directory 0700,
// the administrator's socket 0600. Only root can act for another user and plant
// links into its files, so the tests need root; as anyone else they skip.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/fixed_texts.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "state/lease_list.h"
#include "tests/support/free_port.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/spawned_program.h"
#include "tests/support/temp_state.h"
#include "tools/client/vorn_client.h"

namespace {

using namespace std::chrono_literals;
using Arguments = std::vector<std::string>;

constexpr auto patience = 30s;
constexpr uid_t serviceUser = SpawnedProgram::unprivilegedUser;
// In the planted file's bytes, which form a record a server would load: wherever it
// shows up, in a state file or in what a program printed, root read that file.
constexpr char secretMark[] = "PLANTED-SECRET";

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ProgramRun vornctl(const Arguments& arguments) {
  return runToEnd(SpawnedProgram::Launch(VORNCTL_PATH, arguments), patience);
}

std::string recordName() {
  const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  return Data(storeBaseName, "", *store).storeName;
}

// A state as the service's user has it: the directory and every file theirs, a record
// with a port, an address and a pool, a settings record, a usage log.
void seedState(const TempStateDirectory& state, int port) {
  ASSERT_EQ(::chown(state.path().c_str(), serviceUser, serviceUser), 0);
  ASSERT_TRUE(state.storeServingState(port, 2));
  const ProgramRun settings = vornctl({"set", "usage-log-keep", "3"});
  ASSERT_EQ(settings.exitCode, 0) << settings.errors;
  std::ofstream(state.path() + "/" + recordName() + ".usage.jsonl")
      << "{\"event\":\"start\",\"time\":1,\"pool\":2,\"leases\":[]}\n";
}

// A listening socket of another program, which must never hear from root's tools.
class ForeignSocket {
 public:
  explicit ForeignSocket(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    listening_ = fd_ >= 0 &&
                 ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 16) == 0;
  }
  ~ForeignSocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  ForeignSocket(const ForeignSocket&) = delete;
  ForeignSocket& operator=(const ForeignSocket&) = delete;

  bool listening() const { return listening_; }
  const std::string& path() const { return path_; }
  // Whether a connection is waiting to be accepted; connections are never accepted.
  bool wasConnectedTo() const {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool listening_ = false;
};

// What root's programs must leave as it was.
struct FileFacts {
  std::string bytes;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
};

FileFacts factsOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return {fileText(path), status.st_mode, status.st_uid, status.st_gid};
}

// Every output of the programs run, for the check that none of them shows the secret.
struct Session {
  std::string outputs;
  void add(const ProgramRun& run) { outputs += run.output + run.errors; }
};

// vornctl as root on the state at rest, then a console session with a grant, vornctl
// through the administrator's channel (unless the planted name is the channel's), and
// a stop. Whatever refuses to run because of the planted name may do so: only what
// happens to the file outside counts here.
void runRootsPrograms(int port, bool channelOpens, const std::string& reportPage,
                      Session& session) {
  session.add(vornctl({"show"}));
  session.add(vornctl({"set", "pool", "3"}));
  session.add(vornctl({"set", "usage-log-size", "32"}));
  session.add(vornctl({"release", "T1"}));
  session.add(vornctl({"report", "--utc", "--since", "1970-01-02", "--html", reportPage}));

  SpawnedProgram::Launch launch(VORN_SERVER_PATH);
  SpawnedProgram console(launch);
  ASSERT_TRUE(console.started());
  if (console.readUntil(commandsHeaderText, patience)) {
    vorn::client::Server where;
    where.url = "http://127.0.0.1:" + std::to_string(port);
    vorn::client::GrantRequest request;
    request.tokenId = "T1";
    request.login = "ann";
    request.computer = "PC7";
    request.appVersion = "6.0";
    vorn::client::acquire(where, request);
    // The channel opens after the web server listens.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    ProgramRun shown = vornctl({"show"});
    while (channelOpens && shown.output.find("T1") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      shown = vornctl({"show"});
    }
    session.add(shown);
    session.add(vornctl({"release", "T1"}));
    session.add(vornctl({"set", "pool", "4"}));
    console.closeInput();
    console.readUntil("serving until stopped", patience);
    console.sendSignal(SIGTERM);
  }
  EXPECT_TRUE(console.waitForExit(patience).has_value()) << console.output();
  session.outputs += console.output();
}

TEST(StateDirectoryAsRoot, NoPlantedNameMakesRootReadOrChangeAFileOutside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root can act for another user";
  // linkToSocket: a link to the socket of another program that root may reach.
  enum class Plant { symbolicLink, hardLink, fifo, linkToSocket };
  struct Case {
    const char* suffix;  // after the record's name
    Plant plant;
  };
  const Case cases[] = {
      {".record", Plant::symbolicLink},        {".record", Plant::hardLink},
      {".record", Plant::fifo},                {".record.tmp", Plant::symbolicLink},
      {".record.tmp", Plant::hardLink},        {".settings", Plant::symbolicLink},
      {".settings", Plant::hardLink},          {".settings.tmp", Plant::symbolicLink},
      {".journal", Plant::symbolicLink},       {".journal", Plant::hardLink},
      {".journal.tmp", Plant::symbolicLink},   {".lock", Plant::symbolicLink},
      {".lock", Plant::hardLink},              {".lock", Plant::fifo},
      {".admin", Plant::symbolicLink},         {".admin", Plant::linkToSocket},
      {".usage.jsonl", Plant::symbolicLink},
      {".usage.jsonl", Plant::hardLink},       {".usage.1.jsonl", Plant::symbolicLink},
      {".usage.1.jsonl", Plant::fifo},
  };
  const char* const plantNames[] = {"link", "hard link", "fifo", "link to a socket"};
  ScratchFolder outsideFolder;
  for (const Case& c : cases) {
    const std::string name =
        std::string(c.suffix) + " as a " + plantNames[static_cast<int>(c.plant)];
    SCOPED_TRACE(name);
    TempStateDirectory state;
    const int port = freePort();
    ASSERT_GT(port, 0);
    seedState(state, port);

    // A file of root's that the service's user may not read, holding a record a
    // server would load; on the state directory's file system, for the hard link.
    const std::string outside = outsideFolder.path() + "/secret";
    std::filesystem::remove(outside);
    std::ofstream(outside) << "5|0|" << port << "|0|" << secretMark << "|127.0.0.1";
    ASSERT_EQ(::chmod(outside.c_str(), 0640), 0);
    const FileFacts before = factsOf(outside);

    const std::string planted = state.path() + "/" + recordName() + c.suffix;
    std::unique_ptr<ForeignSocket> foreign;
    std::filesystem::remove(planted);
    switch (c.plant) {
      case Plant::symbolicLink: ASSERT_EQ(::symlink(outside.c_str(), planted.c_str()), 0); break;
      case Plant::hardLink:
        ASSERT_EQ(::link(outside.c_str(), planted.c_str()), 0) << "the scratch folders share /tmp";
        break;
      case Plant::fifo: ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0); break;
      case Plant::linkToSocket:
        foreign = std::make_unique<ForeignSocket>(outsideFolder.path() + "/foreign.sock");
        ASSERT_TRUE(foreign->listening());
        ASSERT_EQ(::symlink(foreign->path().c_str(), planted.c_str()), 0);
        break;
    }

    Session session;
    runRootsPrograms(port, std::string(c.suffix) != ".admin",
                     outsideFolder.path() + "/report.html", session);

    const FileFacts after = factsOf(outside);
    EXPECT_EQ(after.bytes, before.bytes) << name;
    EXPECT_EQ(after.mode, before.mode) << name;
    EXPECT_EQ(after.owner, before.owner) << name;
    EXPECT_EQ(after.group, before.group) << name;
    EXPECT_EQ(session.outputs.find(secretMark), std::string::npos) << name << session.outputs;
    if (foreign) {
      EXPECT_FALSE(foreign->wasConnectedTo()) << name;
    }
    struct stat outsideStatus {};
    ASSERT_EQ(::stat(outside.c_str(), &outsideStatus), 0);
    for (const auto& entry : std::filesystem::directory_iterator(state.path())) {
      struct stat status {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
      if (!S_ISREG(status.st_mode) || status.st_ino == outsideStatus.st_ino) continue;
      EXPECT_EQ(fileText(entry.path()).find(secretMark), std::string::npos)
          << name << ": " << entry.path();
    }
  }
}

// Each name's mode, or "absent".
std::string modeOf(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "absent";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return text;
}

// A console session and vornctl as root leave the state directory 0700 and every file
// 0600, on a new directory and on one that an older version left open to everybody;
// the administrator's socket is 0600 while the server runs.
TEST(StateDirectoryAsRoot, EveryFileIsForTheServicesUserAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to see the modes root's programs make";
  struct Case {
    const char* name;
    bool existing;  // the files there already, open to everybody
  };
  const Case cases[] = {{"a new state directory", false}, {"files an older version left", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempStateDirectory parent;
    const std::string directory = parent.path() + "/state";
    ::setenv("STATE_DIRECTORY", directory.c_str(), 1);
    const std::string prefix = directory + "/" + recordName();
    const std::vector<std::string> files = {prefix + ".record", prefix + ".journal",
                                            prefix + ".settings", prefix + ".lock",
                                            prefix + ".usage.jsonl"};
    const int port = freePort();
    ASSERT_GT(port, 0);
    const ProgramRun setPort = vornctl({"set", "port", std::to_string(port)});
    ASSERT_EQ(setPort.exitCode, 0) << setPort.errors;
    ASSERT_EQ(vornctl({"set", "address", "127.0.0.1"}).exitCode, 0);
    ASSERT_EQ(vornctl({"set", "usage-log-keep", "3"}).exitCode, 0);
    ASSERT_EQ(vornctl({"set", "pool", "2"}).exitCode, 0);
    if (c.existing) {
      std::ofstream(prefix + ".usage.jsonl", std::ios::app);
      for (const std::string& file : files) ASSERT_EQ(::chmod(file.c_str(), 0644), 0) << file;
      ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
    }

    SpawnedProgram console{SpawnedProgram::Launch(VORN_SERVER_PATH)};
    ASSERT_TRUE(console.started());
    ASSERT_TRUE(console.readUntil(commandsHeaderText, patience)) << console.output();
    // The channel opens after the web server listens.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (vornctl({"status"}).exitCode != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << console.output();
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(modeOf(prefix + ".admin"), "0600");
    EXPECT_EQ(modeOf(directory), "0700");
    for (const std::string& file : files) EXPECT_EQ(modeOf(file), "0600") << file;
    console.closeInput();
    ASSERT_TRUE(console.readUntil("serving until stopped", patience)) << console.output();
    ASSERT_TRUE(console.sendSignal(SIGTERM));
    EXPECT_EQ(console.waitForExit(patience), 0) << console.output();

    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      EXPECT_EQ(modeOf(entry.path()), "0600") << entry.path();
    }
    EXPECT_EQ(modeOf(directory), "0700");
  }
}

}  // namespace
