// The record store of this build (files in the state directory on POSIX).
#include "platform/record_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_state.h"

namespace {

using platform::RecordKind;

class RecordStoreTest : public ::testing::Test {
 protected:
  bool read(const char* name, std::string& bytes, RecordKind kind = RecordKind::state) {
    return store->read(name, kind, bytes);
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
  // The temporary file cannot be created where a directory of its name stands.
  std::filesystem::create_directory(dir.path() + "/r.record.tmp");
  EXPECT_FALSE(store->write("r", RecordKind::state, "new"));
  EXPECT_NE(store->lastError().find("open " + dir.path() + "/r.record.tmp: Is a directory (errno " +
                                    std::to_string(EISDIR) + ")"),
            std::string::npos)
      << store->lastError();
  std::string bytes;
  ASSERT_TRUE(read("r", bytes));
  EXPECT_EQ(bytes, "old");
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
