// A very small runner for the checks that run as a Windows program (under Wine on
// Debian, or on a Windows machine): a table of named checks, each of which records the
// expectations it found broken. It prints one line per check and, last, the count line
// that CI reads ("N passed, N failed", with ", N skipped" when any were skipped).
#pragma once

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace wincheck {

class Outcome {
 public:
  // Records `what` as broken unless `ok`. Returns `ok`, so that a check can give up
  // where nothing after a broken step can be meaningful.
  bool expect(bool ok, const std::string& what) {
    if (!ok) failures_.push_back(what);
    return ok;
  }
  // Marks the check as not applicable here, with the reason.
  void skip(const std::string& why) { skipReason_ = why; }

  const std::vector<std::string>& failures() const { return failures_; }
  const std::string& skipReason() const { return skipReason_; }

 private:
  std::vector<std::string> failures_;
  std::string skipReason_;
};

struct Check {
  const char* name;
  void (*run)(Outcome&);
};

// Runs every check in order. Returns the process exit code: 0 when none failed.
inline int runChecks(const std::vector<Check>& checks) {
  int passed = 0, failed = 0, skipped = 0;
  for (const Check& check : checks) {
    Outcome outcome;
    try {
      check.run(outcome);
    } catch (const std::exception& e) {
      outcome.expect(false, std::string("exception: ") + e.what());
    }
    if (!outcome.failures().empty()) {
      ++failed;
      std::printf("FAIL %s\n", check.name);
      for (const std::string& failure : outcome.failures()) std::printf("     - %s\n", failure.c_str());
    } else if (!outcome.skipReason().empty()) {
      ++skipped;
      std::printf("SKIP %s (%s)\n", check.name, outcome.skipReason().c_str());
    } else {
      ++passed;
      std::printf("PASS %s\n", check.name);
    }
    std::fflush(stdout);
  }
  if (skipped > 0) {
    std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
  } else {
    std::printf("%d passed, %d failed\n", passed, failed);
  }
  std::fflush(stdout);
  return failed == 0 ? 0 : 1;
}

}  // namespace wincheck
