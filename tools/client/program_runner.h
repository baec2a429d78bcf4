// For the client's tests: runs the built vorn-client with its standard output and error
// going to files in a scratch folder, and waits for files that a command run by it
// creates. Test code only; use each object from one thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tools/client/child_process.h"

namespace vorn::client::testing {

// A fresh folder for one test, removed afterwards.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class RunningProgram {
 public:
  // Starts vorn-client with `args`; its output goes to files in `folder`.
  RunningProgram(const std::vector<std::string>& args, const ScratchFolder& folder);
  // Waits for the program to end; returns its exit code.
  int wait();
  bool sendSignal(int signal) { return process_.sendSignal(signal); }
  std::string output() const;  // standard output so far
  std::string errors() const;  // standard error so far

 private:
  ChildProcess process_;
  std::string outputPath_;
  std::string errorsPath_;
  bool started_ = false;
};

// Runs vorn-client with `args` to its end; returns its exit code.
int runProgram(const std::vector<std::string>& args, const ScratchFolder& folder,
               std::string* output = nullptr, std::string* errors = nullptr);

// Waits until the file `path` exists and, when `text` is given, contains it. Gives up
// after 20 s; returns whether it came.
bool waitForFile(const std::string& path, const std::string& text = "");

// The bytes of a file, "" when there is none.
std::string fileText(const std::string& path);

}  // namespace vorn::client::testing
