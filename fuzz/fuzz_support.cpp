// The process setup shared by the fuzz targets (see fuzz_support.h).
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "log/log.h"
#include "platform/clock.h"
#include "state/profile.h"

namespace fuzzing {
namespace {

std::string makeStateDirectory() {
  // /dev/shm is a memory file system on Linux: fsync there is free, and the fuzzers
  // save the record thousands of times a second.
  std::error_code error;
  const char* base = std::filesystem::is_directory("/dev/shm", error) ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/vorn-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

struct Process {
  Process() : stateDirectory(makeStateDirectory()) {
    setenv("STATE_DIRECTORY", stateDirectory.c_str(), 1);
    initProfile();
    platform::setTestClock(fixedNow);
    sharedLog.threshold = 1000;
  }
  ~Process() {
    std::error_code ignored;
    std::filesystem::remove_all(stateDirectory, ignored);
  }
  std::string stateDirectory;
};

}  // namespace

const std::string& prepareProcess() {
  static Process process;
  return process.stateDirectory;
}

void writeRecordFile(const std::string& name, const std::string& bytes) {
  std::ofstream out(prepareProcess() + "/" + name + ".record", std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write the record file", name);
}

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "\nFUZZ PROPERTY BROKEN: %s\n%s\n", what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzzing
