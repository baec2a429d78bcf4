/*
 * Runs the built vorn-client as a child process for tests, with its standard output and errors
 * written to files in a scratch folder that is removed with it. RunningProgram starts it on
 * construction; output() and errors() read those files and are complete only after wait() returns,
 * the order runProgram keeps. waitForFile polls for text a running program writes.
 */
#include "tools/client/program_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#ifndef VORN_CLIENT_PROGRAM
#error "VORN_CLIENT_PROGRAM names the built vorn-client"
#endif

namespace vorn::client::testing {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
  static std::atomic<int> counter{0};
  // The steady clock's tick count plus a per-process counter, so two folders made in one tick
  // still get distinct names.
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  path_ = (fs::temp_directory_path() /
           ("vorn-client-test-" + std::to_string(stamp) + "-" + std::to_string(counter++)))
              .string();
  fs::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
  // A failed removal leaves the folder behind and throws nothing from the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

RunningProgram::RunningProgram(const std::vector<std::string>& args, const ScratchFolder& folder)
    : outputPath_(folder.file("stdout")), errorsPath_(folder.file("stderr")) {
  // The shell gives way to the program (exec), which keeps its process id: signals sent
  // to this child reach vorn-client itself.
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "out=$1; err=$2; shift 2; exec \"$@\" >\"$out\" 2>\"$err\"",
                                   "sh", outputPath_, errorsPath_, VORN_CLIENT_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  int failureExit = 0;
  // With passSignals false the child stays in this process's group, and there are no signal notes
  // or terminal handover.
  started_ = process_.start(argv, false, error, failureExit);
  EXPECT_TRUE(started_) << error;
}

// -1 when the start failed, apart from the 126 and 127 that wait() gives.
int RunningProgram::wait() { return started_ ? process_.wait() : -1; }

std::string RunningProgram::output() const { return fileText(outputPath_); }
std::string RunningProgram::errors() const { return fileText(errorsPath_); }

int runProgram(const std::vector<std::string>& args, const ScratchFolder& folder,
               std::string* output, std::string* errors) {
  RunningProgram program(args, folder);
  const int code = program.wait();
  if (output != nullptr) *output = program.output();
  if (errors != nullptr) *errors = program.errors();
  return code;
}

bool waitForFile(const std::string& path, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // An empty text only needs the file to exist; otherwise the whole file is read again on every
    // 10 ms poll.
    if (fs::exists(path) && (text.empty() || fileText(path).find(text) != std::string::npos)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vorn::client::testing
