/*
 * Checks the exact text that each ConsoleFormatter call leaves on captured standard output,
 * including the whole block that writeServerInfo writes through it. Each test starts capturing
 * after the formatter exists and reads the capture once through captured(), which ends the
 * capture.
 */
#include "output/console_formatter.h"

#include <gtest/gtest.h>

#include <string>

#include "output/formatter.h"
#include "state/data.h"
#include "tests/support/fault_store.h"

// Standard output is captured into a file here, so the console writes no colour or
// title sequences: the text is exactly what a terminal shows.
namespace {

std::string captured() { return testing::internal::GetCapturedStdout(); }

TEST(ConsoleFormatterTest, TextHasOneLeadingBlank) {
  vorn::ConsoleFormatter f;
  testing::internal::CaptureStdout();
  f.text("a line");
  f.text("Label: ", "value");
  f.text("Label: ", std::string("other"));
  EXPECT_EQ(captured(), " a line\n Label: value\n Label: other\n");
}

TEST(ConsoleFormatterTest, TitleHasNoLeadingBlank) {
  vorn::ConsoleFormatter f;
  testing::internal::CaptureStdout();
  // The title keeps its own trailing newline and endl adds a second one, so a title from makeTitle
  // is followed by an empty line.
  f.title("THE TITLE\n");
  EXPECT_EQ(captured(), "THE TITLE\n\n");
}

TEST(ConsoleFormatterTest, SectionFollowsAnEmptyLine) {
  vorn::ConsoleFormatter f;
  testing::internal::CaptureStdout();
  f.section("Heading");
  EXPECT_EQ(captured(), "\nHeading\n");
}

TEST(ConsoleFormatterTest, ValuesFollowTheirLabel) {
  vorn::ConsoleFormatter f;
  testing::internal::CaptureStdout();
  f.goodValue("State: ", "running");
  f.badValue("Disk: ", "full");
  EXPECT_EQ(captured(), " State: running\n Disk: full\n");
}

// The lower-case "west" label comes out upper-cased only in the title. The start time is compared
// through formatTime, so the expectation does not depend on the local zone.
TEST(ConsoleFormatterTest, ServerInfo) {
  FaultStore store;
  Data data("VORN Token Server", "west", store);
  data.tokenCount = 3;
  data.startTime = 1600000000;
  vorn::ConsoleFormatter f;
  testing::internal::CaptureStdout();
  writeServerInfo(f, data);
  EXPECT_EQ(captured(),
            "VORNTOKENSERVER - ORBIS STUDIO - WEST\n\n"
            "\nFloating Token Server\n"
            " Version: VORN_v1.0.0\n"
            " Started at: " + formatTime(1600000000) + "\n"
            "\nManaged Software\n"
            " Name: Orbis Studio\n"
            " Token type: Floating\n"
            " Token count: 3\n");
}

}  // namespace
