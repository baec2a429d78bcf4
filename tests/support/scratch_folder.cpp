/*
 * Builds a folder name from the steady clock's tick count and a process-wide atomic counter, so
 * two folders made in the same tick still get different names. The destructor removes the folder
 * and everything in it, ignoring errors.
 */
#include "tests/support/scratch_folder.h"

#include <atomic>
#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
  static std::atomic<int> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  path_ = (fs::temp_directory_path() /
           ("vorn-test-" + std::to_string(stamp) + "-" + std::to_string(counter++)))
              .string();
  fs::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}
