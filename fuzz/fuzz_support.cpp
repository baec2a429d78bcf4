// The process setup shared by the fuzz targets (see fuzz_support.h).
#include "fuzz/fuzz_support.h"

#include <cstdio>

#include "log/log.h"
#include "platform/clock.h"
#include "state/profile.h"

namespace fuzzing {

FaultStore& prepareProcess() {
  static FaultStore store;
  static const bool prepared = [] {
    vorn::initProfile();
    platform::setTestClock(fixedNow);
    sharedLog.threshold = 1000;
    return true;
  }();
  (void)prepared;
  return store;
}

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "\nFUZZ PROPERTY BROKEN: %s\n%s\n", what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzzing
