// Each program names the one version of the build.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/spawned_program.h"

namespace {

TEST(ProgramVersion, EachProgramPrintsTheBuildsVersion) {
  // Each expected text is the program name, a space, VORN_VERSION and a newline, joined by literal
  // concatenation, so all three rest on the build's one macro.
  struct Case {
    const char* program;
    const char* expected;
  } cases[] = {{VORN_SERVER_PATH, "vorn-server " VORN_VERSION "\n"},
               {VORNCTL_PATH, "vornctl " VORN_VERSION "\n"},
               {VORN_CLIENT_PROGRAM, "vorn-client " VORN_VERSION "\n"}};
  for (const Case& c : cases) {
    // Each program gets 30 seconds to end. Streaming c.program into every expectation names which
    // of the three failed.
    const ProgramRun run =
        runToEnd(SpawnedProgram::Launch(c.program, {"--version"}), std::chrono::seconds(30));
    EXPECT_EQ(run.exitCode, 0) << c.program;
    EXPECT_EQ(run.output, c.expected) << c.program;
    EXPECT_EQ(run.errors, "") << c.program;
  }
}

}  // namespace
