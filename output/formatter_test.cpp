/*
 * Tests the Formatter label overloads, makeTitle, writeServerInfo and formatTime without a
 * console. RecordingFormatter turns each virtual call into a string, so a whole call sequence can
 * be compared as one list. TimeZone and SoftwareName change process-wide state (the TZ variable,
 * the profile table pointer) for the length of one test and restore it in their destructors.
 */
#include "output/formatter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "state/data.h"
#include "tests/support/fault_store.h"
#include "state/profile.h"

namespace {

// Records every call as one line "op|argument|argument".
class RecordingFormatter final : public vorn::Formatter {
 public:
  using Formatter::text;
  void text(std::string line) override { calls.push_back("text|" + line); }
  void title(std::string title) override { calls.push_back("title|" + title); }
  void section(std::string heading) override { calls.push_back("section|" + heading); }
  void goodValue(std::string label, std::string value) override {
    calls.push_back("good|" + label + "|" + value);
  }
  void badValue(std::string label, std::string value) override {
    calls.push_back("bad|" + label + "|" + value);
  }
  std::vector<std::string> calls;
};

// Sets TZ for one test and restores it afterwards.
class TimeZone {
 public:
  // The constructor records whether TZ was set at all, so the destructor can unset it instead of
  // leaving an empty value. tzset makes the C library read TZ again after each change.
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      hadPrevious_ = true;
      previous_ = old;
    }
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (hadPrevious_) {
      setenv("TZ", previous_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string previous_;
  bool hadPrevious_ = false;
};

// Replaces the profile's managed software name while it lives.
class SoftwareName {
 public:
  // The helper copies the whole current profile and replaces only its name function. profileTable
  // points at the copy, which lives in this object, so the pointer is valid exactly as long as the
  // helper.
  explicit SoftwareName(const char* (*name)()) : original_(vorn::profileTable) {
    replacement_ = *vorn::profileTable;
    replacement_.managedSoftwareName = name;
    vorn::profileTable = &replacement_;
  }
  ~SoftwareName() { vorn::profileTable = original_; }

 private:
  const vorn::Profile* original_;
  vorn::Profile replacement_;
};

const char* lowerCaseName() { return "orbis lite"; }

TEST(FormatterTest, LabelOverloadsJoinWithoutSeparator) {
  RecordingFormatter f;
  f.text("Label: ", std::string("value"));
  f.text("Label: ", "text");
  f.text("", "");
  f.text(std::string("plain"));
  EXPECT_EQ(f.calls, (std::vector<std::string>{"text|Label: value", "text|Label: text",
                                               "text|", "text|plain"}));
}

TEST(MakeTitleTest, WithoutInstanceLabel) {
  FaultStore store;
  Data data("VORN Token Server", "", store);
  EXPECT_EQ(makeTitle(data), "VORNTOKENSERVER - ORBIS STUDIO\n");
}

TEST(MakeTitleTest, WithInstanceLabel) {
  FaultStore store;
  Data data("VORN Token Server", "Lab B", store);
  // Data keeps the label in lower case, so "LAB B" comes from makeTitle's own upper-casing.
  ASSERT_EQ(data.instanceLabel, "lab b");
  EXPECT_EQ(makeTitle(data), "VORNTOKENSERVER - ORBIS STUDIO - LAB B\n");
}

TEST(MakeTitleTest, OnlyAsciiLettersAreUpperCased) {
  FaultStore store;
  Data data("VORN Token Server", "", store);
  // Only 'a' to 'z' change: the two bytes above 0x7F pass through unchanged, while the digit,
  // hyphen and underscore stay as they are.
  data.instanceLabel = "r\xc3\xa9seau-2_x";
  EXPECT_EQ(makeTitle(data), "VORNTOKENSERVER - ORBIS STUDIO - R\xc3\xa9SEAU-2_X\n");
}

// The title also becomes the console window's title: a label must not command the
// terminal, while a label in any script reads as it is.
TEST(MakeTitleTest, ControlsInTheLabelAreShownEscaped) {
  FaultStore store;
  Data data("VORN Token Server", "", store);
  data.instanceLabel = "\x1B]0;owned\x07\x1B[2Jlab\xC2\x9B\xFF \xD0\xBB\xD0\xB0\xD0\xB1";
  const std::string title = makeTitle(data);
  // Escaping runs after upper-casing, so "owned" and "lab" become upper case while the escape
  // texts keep the form visibleText gives them. The last six bytes stay raw.
  EXPECT_EQ(title,
            "VORNTOKENSERVER - ORBIS STUDIO - \\x1B]0;OWNED\\x07\\x1B[2JLAB\\xC2\\x9B\\xFF "
            "\xD0\xBB\xD0\xB0\xD0\xB1\n");
  EXPECT_EQ(title.find('\x1B'), std::string::npos);
}

TEST(WriteServerInfoTest, CallsInOrder) {
  FaultStore store;
  Data data("VORN Token Server", "", store);
  data.tokenCount = 12;
  data.startTime = 1700000000;
  RecordingFormatter f;
  writeServerInfo(f, data);
  // The expected start line is computed with formatTime, so the list holds in whatever zone the
  // test runs.
  EXPECT_EQ(f.calls, (std::vector<std::string>{
                         "title|VORNTOKENSERVER - ORBIS STUDIO\n",
                         "section|Floating Token Server",
                         "text|Version: VORN_v1.0.0",
                         "text|Started at: " + formatTime(1700000000),
                         "section|Managed Software",
                         "text|Name: Orbis Studio",
                         "text|Token type: Floating",
                         "text|Token count: 12",
                     }));
}

TEST(WriteServerInfoTest, LowerCaseSoftwareNameIsUpperCasedOnlyInTheTitle) {
  SoftwareName name(lowerCaseName);
  FaultStore store;
  Data data("VORN Token Server", "north", store);
  RecordingFormatter f;
  writeServerInfo(f, data);
  // There are eight calls: the title, two sections and five text lines. Index 5 is the Name line,
  // which keeps the profile's lower case.
  ASSERT_EQ(f.calls.size(), 8u);
  EXPECT_EQ(f.calls[0], "title|VORNTOKENSERVER - ORBIS LITE - NORTH\n");
  EXPECT_EQ(f.calls[5], "text|Name: orbis lite");
}

TEST(FormatTimeTest, FormatsLocalTimeInTheCForm) {
  TimeZone zone("UTC0");
  EXPECT_EQ(formatTime(0), "01/01/70 00:00:00");
  // In UTC, 1700000000 seconds is 19675 days plus 80000 seconds, which gives 22:13:20 on 11/14/23.
  EXPECT_EQ(formatTime(1700000000), "11/14/23 22:13:20");
}

TEST(FormatTimeTest, FollowsTheLocalZone) {
  // A POSIX offset is added to local time to reach UTC, so -2 means UTC plus two hours: epoch 0
  // shows as 02:00.
  TimeZone zone("XST-2");  // two hours east of UTC
  EXPECT_EQ(formatTime(0), "01/01/70 02:00:00");
}

TEST(FormatTimeTest, UnconvertibleTimesGiveFailed) {
  // Only the range check, the local-time conversion or an empty strftime result returns "Failed",
  // so one of them must reject these extremes.
  EXPECT_EQ(formatTime(std::numeric_limits<std::int64_t>::max()), "Failed");
  EXPECT_EQ(formatTime(std::numeric_limits<std::int64_t>::min()), "Failed");
}

TEST(FormatTimeTest, NegativeTimesBeforeTheEpochStillFormat) {
  TimeZone zone("UTC0");
  // -86400 is exactly one day before the epoch, and negative values convert like any other value
  // in range.
  EXPECT_EQ(formatTime(-86400), "12/31/69 00:00:00");
}

}  // namespace
