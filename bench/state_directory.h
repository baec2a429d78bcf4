// A fresh state directory for a benchmark: created under a chosen parent (a disk
// folder or a tmpfs), named in STATE_DIRECTORY while the object lives, removed with
// everything in it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace bench {

class StateDirectory {
 public:
  explicit StateDirectory(const std::string& parent) {
    std::string pattern = parent + "/vorn-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a state directory under " + parent);
    }
    path_ = pattern;
    use();
  }
  ~StateDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  StateDirectory(const StateDirectory&) = delete;
  StateDirectory& operator=(const StateDirectory&) = delete;

  // Points STATE_DIRECTORY here (the record store reads it at every save).
  void use() const { setenv("STATE_DIRECTORY", path_.c_str(), 1); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace bench
