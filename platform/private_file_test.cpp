// The private files of this build (POSIX: files of the state directory).
#include "platform/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace {

// A missing file opens a failed stream and yields an empty string.
std::string fileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Each test gets a fresh scratch folder, and both helpers work on the one file "accounts".
class PrivateFile : public ::testing::Test {
 protected:
  platform::ReadOutcome read(std::string& bytes) {
    std::string error;
    return platform::readPrivateFile(folder.path(), "accounts", bytes, error);
  }
  bool replace(const std::string& bytes) {
    std::string error;
    const bool replaced = platform::replacePrivateFile(folder.path(), "accounts", bytes, error);
    // EXPECT rather than ASSERT, as a helper that returns a value cannot ASSERT; callers ASSERT on
    // its result.
    EXPECT_TRUE(replaced) << error;
    return replaced;
  }

  ScratchFolder folder;
};

TEST_F(PrivateFile, AReplacementIsReadWholeAndLeavesNothingBeside) {
  std::string bytes;
  EXPECT_EQ(read(bytes), platform::ReadOutcome::absent);
  ASSERT_TRUE(replace("first\n"));
  ASSERT_TRUE(replace("second\n"));
  EXPECT_EQ(read(bytes), platform::ReadOutcome::found);
  EXPECT_EQ(bytes, "second\n");
  // The temporary "accounts.new" must have been renamed away, not left beside the file.
  EXPECT_FALSE(std::ifstream(folder.file("accounts.new")).is_open());
  struct stat status {};
  ASSERT_EQ(::stat(folder.file("accounts").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// Someone who may write the folder plants a link at the name: it is neither read
// through nor written through.
TEST_F(PrivateFile, ALinkAtTheNameIsNeverFollowed) {
  // The link's target sits in another folder, so a read or write through the link would show
  // there.
  ScratchFolder elsewhere;
  std::ofstream(elsewhere.file("secret")) << "not for us\n";
  ASSERT_EQ(::symlink(elsewhere.file("secret").c_str(), folder.file("accounts").c_str()), 0);
  std::string bytes;
  // A link is neither a file nor its absence: unreadable, and no bytes are handed out.
  EXPECT_EQ(read(bytes), platform::ReadOutcome::unreadable);
  EXPECT_EQ(bytes, "");
  // The replacement takes the name itself, so the target keeps its bytes and the next read finds a
  // regular file.
  ASSERT_TRUE(replace("ours\n"));
  EXPECT_EQ(fileBytes(elsewhere.file("secret")), "not for us\n");
  EXPECT_EQ(read(bytes), platform::ReadOutcome::found);
  EXPECT_EQ(bytes, "ours\n");
}

// Threads of one process exclude each other as processes do: each holder's descriptor
// is its own.
TEST_F(PrivateFile, OneHolderOfTheLockAtATime) {
  // `inside` counts threads holding the lock at once and `most` keeps its peak; a peak above 1
  // means two holders.
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::string error;
        const auto lock = platform::lockPrivateFile(folder.path(), "accounts.lock", error);
        ASSERT_TRUE(lock) << error;
        const int now = ++inside;
        if (now > most) most = now;
        // Yielding while inside gives another thread the chance to enter if the lock failed to
        // exclude it.
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(most.load(), 1);
}

TEST_F(PrivateFile, AVersionChangesWithEveryReplacement) {
  const platform::FileVersion none = platform::privateFileVersion(folder.path(), "accounts");
  EXPECT_EQ(none.identity, "absent");
  // Both replacements have the same size, so only the file's number or times can tell the versions
  // apart.
  ASSERT_TRUE(replace("same size\n"));
  const platform::FileVersion first = platform::privateFileVersion(folder.path(), "accounts");
  // The file changed within the last second, so its identity is not yet to be trusted.
  EXPECT_FALSE(first.settled) << "changed just now";
  ASSERT_TRUE(replace("same size\n"));
  const platform::FileVersion second = platform::privateFileVersion(folder.path(), "accounts");
  EXPECT_NE(second.identity, first.identity);
  EXPECT_NE(second.identity, "");
}

}  // namespace
