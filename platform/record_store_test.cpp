// The record store of this build (files in the state directory on POSIX).
#include "platform/record_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_state.h"

namespace {

TEST(RecordStore, WriteReadDelete) {
  TempStateDirectory dir;
  std::string bytes;
  EXPECT_FALSE(platform::readRecord("r", bytes));
  ASSERT_TRUE(platform::writeRecord("r", std::string("a|b\0c", 5)));
  ASSERT_TRUE(platform::readRecord("r", bytes));
  EXPECT_EQ(bytes, std::string("a|b\0c", 5));
  ASSERT_TRUE(platform::writeRecord("r", "second"));
  ASSERT_TRUE(platform::readRecord("r", bytes));
  EXPECT_EQ(bytes, "second");
  EXPECT_TRUE(platform::deleteRecord("r"));
  EXPECT_FALSE(platform::deleteRecord("r"));
  EXPECT_FALSE(platform::readRecord("r", bytes));
}

TEST(RecordStore, FailedWriteKeepsTheOldRecord) {
  TempStateDirectory dir;
  ASSERT_TRUE(platform::writeRecord("r", "old"));
  // The temporary file cannot be created where a directory of its name stands.
  std::filesystem::create_directory(dir.path() + "/r.record.tmp");
  EXPECT_FALSE(platform::writeRecord("r", "new"));
  std::string bytes;
  ASSERT_TRUE(platform::readRecord("r", bytes));
  EXPECT_EQ(bytes, "old");
}

TEST(RecordStore, LeftoverTemporaryFileIsIgnoredAndReplaced) {
  TempStateDirectory dir;
  ASSERT_TRUE(platform::writeRecord("r", "good"));
  { std::ofstream(dir.path() + "/r.record.tmp") << "torn half-writ"; }
  std::string bytes;
  ASSERT_TRUE(platform::readRecord("r", bytes));
  EXPECT_EQ(bytes, "good");
  ASSERT_TRUE(platform::writeRecord("r", "next"));
  ASSERT_TRUE(platform::readRecord("r", bytes));
  EXPECT_EQ(bytes, "next");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/r.record.tmp"));
}

TEST(RecordStore, UnwritableDirectoryFails) {
  TempStateDirectory dir;
  setenv("STATE_DIRECTORY", (dir.path() + "/no/such/place").c_str(), 1);
  EXPECT_FALSE(platform::writeRecord("r", "x"));
  EXPECT_FALSE(platform::deleteRecord("r"));
}

}  // namespace
