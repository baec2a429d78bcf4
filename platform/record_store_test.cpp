// The record store of this build (files in the state directory on POSIX).
#include "platform/record_store.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "platform/append_file.h"
#include "tests/support/temp_state.h"

namespace {

using platform::RecordKind;

class RecordStoreTest : public ::testing::Test {
 protected:
  bool read(const char* name, std::string& bytes, RecordKind kind = RecordKind::state) {
    return store->read(name, kind, bytes) == platform::ReadOutcome::found;
  }
  bool save(const char* name, const std::string& bytes, RecordKind kind = RecordKind::state) {
    return store->write(name, kind, bytes) && store->flush(name, kind);
  }

  TempStateDirectory dir;
  std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
};

TEST_F(RecordStoreTest, WriteReadDelete) {
  std::string bytes;
  EXPECT_FALSE(read("r", bytes));
  ASSERT_TRUE(save("r", std::string("a|b\0c", 5)));
  ASSERT_TRUE(read("r", bytes));
  EXPECT_EQ(bytes, std::string("a|b\0c", 5));
  ASSERT_TRUE(save("r", "second"));
  ASSERT_TRUE(read("r", bytes));
  EXPECT_EQ(bytes, "second");
  EXPECT_EQ(store->location("r", RecordKind::state), dir.path() + "/r.record");
  EXPECT_TRUE(store->remove("r"));
  EXPECT_FALSE(store->remove("r"));
  EXPECT_FALSE(read("r", bytes));
}

TEST_F(RecordStoreTest, SettingsLiveBesideTheRecordAndGoWithIt) {
  ASSERT_TRUE(save("r", "state"));
  ASSERT_TRUE(save("r", "settings", RecordKind::settings));
  EXPECT_EQ(store->location("r", RecordKind::settings), dir.path() + "/r.settings");
  std::string bytes;
  ASSERT_TRUE(read("r", bytes, RecordKind::settings));
  EXPECT_EQ(bytes, "settings");
  ASSERT_TRUE(read("r", bytes));
  EXPECT_EQ(bytes, "state");
  EXPECT_TRUE(store->remove("r"));
  EXPECT_FALSE(read("r", bytes, RecordKind::settings));
}

// The journal grows by appends; a write replaces it, and the appends after it go to the
// new file, not to the one it replaced.
TEST_F(RecordStoreTest, AppendsGrowARecordThatAWriteReplaces) {
  const RecordKind journal = RecordKind::journal;
  ASSERT_TRUE(store->append("r", journal, "one,"));
  ASSERT_TRUE(store->append("r", journal, "two,"));
  ASSERT_TRUE(store->flush("r", journal));
  std::string bytes;
  ASSERT_TRUE(read("r", bytes, journal));
  EXPECT_EQ(bytes, "one,two,");
  ASSERT_TRUE(save("r", "new start,", journal));
  ASSERT_TRUE(store->append("r", journal, "three"));
  ASSERT_TRUE(store->flush("r", journal));
  ASSERT_TRUE(read("r", bytes, journal));
  EXPECT_EQ(bytes, "new start,three");
  EXPECT_EQ(store->location("r", journal), dir.path() + "/r.journal");
  store->remove("r");
  EXPECT_FALSE(read("r", bytes, journal)) << "the journal goes with the record";
}

TEST_F(RecordStoreTest, FailedWriteKeepsTheOldRecord) {
  ASSERT_TRUE(save("r", "old"));
  // The temporary file cannot be created where a directory of its name stands, which
  // is neither removed nor written into.
  std::filesystem::create_directory(dir.path() + "/r.record.tmp");
  EXPECT_FALSE(store->write("r", RecordKind::state, "new"));
  EXPECT_NE(store->lastError().find("unlink " + dir.path() + "/r.record.tmp: Is a directory (errno " +
                                    std::to_string(EISDIR) + ")"),
            std::string::npos)
      << store->lastError();
  EXPECT_FALSE(store->lastErrorIsAccessDenied()) << "no right is missing here";
  std::string bytes;
  ASSERT_TRUE(read("r", bytes));
  EXPECT_EQ(bytes, "old");
}

// A read tells a record that is not there from one that is there but cannot be read,
// which a caller must never take for a missing one (and then write over).
TEST_F(RecordStoreTest, AReadTellsAnAbsentRecordFromAnUnreadableOne) {
  using platform::ReadOutcome;
  std::string bytes;
  EXPECT_EQ(store->read("r", RecordKind::state, bytes), ReadOutcome::absent);
  { std::ofstream(dir.path() + "/r.record"); }
  EXPECT_EQ(store->read("r", RecordKind::state, bytes), ReadOutcome::absent) << "an empty record";
  std::filesystem::remove(dir.path() + "/r.record");
  // A directory in the record's place is no record, nor its absence.
  std::filesystem::create_directory(dir.path() + "/r.record");
  EXPECT_EQ(store->read("r", RecordKind::state, bytes), ReadOutcome::unreadable);
  EXPECT_EQ(bytes, "");
  EXPECT_EQ(store->lastError(),
            "open " + dir.path() + "/r.record: it is not a regular file, so it is left alone");
  // Below a plain file no record can be.
  const std::string plainFile = dir.path() + "/plain";
  std::ofstream(plainFile) << "x";
  setenv("STATE_DIRECTORY", (plainFile + "/state").c_str(), 1);
  EXPECT_EQ(store->read("r", RecordKind::state, bytes), ReadOutcome::absent);
}

// A kept copy holds the record's bytes as they were, under a name no later write, copy
// or remove of the store touches.
TEST_F(RecordStoreTest, AKeptCopyHoldsTheBytesAndOutlivesTheRecord) {
  const auto fileBytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string first("a|b\0c", 5);
  ASSERT_TRUE(save("r", first));
  std::string copy;
  ASSERT_TRUE(store->keepCopy("r", RecordKind::state, "damaged-X", copy));
  EXPECT_EQ(copy, dir.path() + "/r.record.damaged-X");
  EXPECT_EQ(fileBytes(copy), first);

  ASSERT_TRUE(save("r", "second"));
  std::string second;
  ASSERT_TRUE(store->keepCopy("r", RecordKind::state, "damaged-X", second));
  EXPECT_EQ(second, copy + "-2");
  EXPECT_EQ(fileBytes(second), "second");

  ASSERT_TRUE(save("r", "third"));
  store->remove("r");
  EXPECT_EQ(fileBytes(copy), first);
  EXPECT_EQ(fileBytes(second), "second");

  std::string none;
  EXPECT_FALSE(store->keepCopy("r", RecordKind::state, "damaged-Y", none));
  EXPECT_EQ(none, "");
  EXPECT_EQ(store->lastError(), "open " + dir.path() +
                                    "/r.record: No such file or directory (errno " +
                                    std::to_string(ENOENT) + ")");
}

// Only a refusal for want of rights counts as one: it is what running as root cures.
// Root may write anywhere, so the refused writer is a child that becomes the user
// nobody (a test that does not run as root is refused as itself).
TEST_F(RecordStoreTest, ARefusalForWantOfRightsIsToldAsSuch) {
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  const pid_t child = fork();
  if (child == 0) {
    constexpr uid_t nobody = 65534;
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) {
      _exit(2);
    }
    const std::unique_ptr<platform::RecordStore> own = platform::openSystemRecordStore();
    const bool refused = !own->write("r", RecordKind::state, "x") &&
                         own->lastErrorIsAccessDenied() &&
                         own->lastError().find(": Permission denied (errno ") != std::string::npos;
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  chmod(dir.path().c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "could not become the user nobody";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Root's files in a state directory that another user owns (vornctl on the service's
// directory) go to that user, so that a service running as that user can replace,
// append to and flush them later.
TEST_F(RecordStoreTest, FilesRootMakesGoToTheStateDirectorysOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only root can make files for another user";
  constexpr uid_t owner = 65534;  // nobody
  ASSERT_EQ(chown(dir.path().c_str(), owner, owner), 0);
  struct Case {
    const char* file;
    std::function<bool()> make;
  } cases[] = {
      {"r.record", [&] { return save("r", "state"); }},
      {"r.settings", [&] { return save("r", "settings", RecordKind::settings); }},
      {"r.journal",
       [&] {
         return store->append("r", RecordKind::journal, "entry") &&
                store->flush("r", RecordKind::journal);
       }},
      {"r.record.damaged",
       [&] {
         std::string copy;
         return store->keepCopy("r", RecordKind::state, "damaged", copy);
       }},
      {"r.usage.log",
       [&] {
         std::string error;
         return platform::openAppendFile(dir.path() + "/r.usage.log", error) != nullptr;
       }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.make()) << c.file << ": " << store->lastError();
    struct stat status {};
    ASSERT_EQ(lstat((dir.path() + "/" + c.file).c_str(), &status), 0) << c.file;
    EXPECT_EQ(status.st_uid, owner) << c.file;
    EXPECT_EQ(status.st_gid, owner) << c.file;
  }
}

TEST_F(RecordStoreTest, LeftoverTemporaryFileIsIgnoredAndReplaced) {
  ASSERT_TRUE(save("r", "good"));
  { std::ofstream(dir.path() + "/r.record.tmp") << "torn half-writ"; }
  std::string bytes;
  ASSERT_TRUE(read("r", bytes));
  EXPECT_EQ(bytes, "good");
  ASSERT_TRUE(save("r", "next"));
  ASSERT_TRUE(read("r", bytes));
  EXPECT_EQ(bytes, "next");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/r.record.tmp"));
}

TEST_F(RecordStoreTest, UnwritableDirectoryFails) {
  setenv("STATE_DIRECTORY", (dir.path() + "/no/such/place").c_str(), 1);
  EXPECT_FALSE(store->write("r", RecordKind::state, "x"));
  EXPECT_FALSE(store->flush("r", RecordKind::state));
  EXPECT_FALSE(store->remove("r"));
}

}  // namespace
