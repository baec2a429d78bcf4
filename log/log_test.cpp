/*
 * Tests the logs through a recording subclass that keeps each text and priority handed to
 * writeVisible. The real console and service logs are checked by capturing standard output, or by
 * pointing the event log at a temporary file. The cases cover thresholds, the 999-byte cut, which
 * line breaks survive the escape, diversion of one log to another, request notices, the request
 * summary and the per-minute bound on informational lines. Each table-driven test builds a fresh
 * log for each case, so no messages or counts carry over from one case to the next.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Receives what formatAndWrite, write and the inherited noteRequest pass to writeVisible, so a
// test sees the escaped text and its priority without any real output.
class RecordingLog final : public vorn::Log {
 public:
  explicit RecordingLog(int thresholdPriority) : vorn::Log(thresholdPriority) {}
  void writeVisible(const std::string& text, dlib::log_level level) override {
    messages.push_back(text);
    priorities.push_back(level.priority);
  }
  std::vector<std::string> messages;
  std::vector<int> priorities;
};

TEST(LogTest, LevelsCarryDlibPriorities) {
  // A threshold of 100 lets all three levels through.
  RecordingLog log(dlib::LINFO.priority);
  log.info("i %d", 1);
  log.warn("w %s", "two");
  log.error("e %c", '3');
  ASSERT_EQ(log.messages, (std::vector<std::string>{"i 1", "w two", "e 3"}));
  // These are the priorities that info, warn and error build themselves, and they match dlib's
  // levels.
  EXPECT_EQ(log.priorities, (std::vector<int>{100, 200, 300}));
}

// A message is written from its level's priority on; below the threshold it is
// dropped before it is even formatted. Thresholds between two levels, which dlib's
// priorities allow, drop the lower level. "%n" stores the number of characters
// formatted so far: it shows whether formatting happened at all. The formats lie in
// writable memory, as the fortified C library requires for "%n".
TEST(LogTest, EachLevelIsWrittenAndFormattedFromItsPriorityOn) {
  struct Case {
    const char* name;
    int threshold;
    std::vector<std::string> written;
  };
  // A level is dropped when `threshold > priority`. So 150 drops INFO (100) but keeps WARN, 201
  // keeps only ERROR, and a threshold equal to a level keeps that level. FATAL lies above ERROR,
  // so it keeps nothing.
  const Case cases[] = {
      {"INFO", dlib::LINFO.priority, {"info", "warn", "error"}},
      {"between INFO and WARN", 150, {"warn", "error"}},
      {"WARN", dlib::LWARN.priority, {"warn", "error"}},
      {"just above WARN", 201, {"error"}},
      {"ERROR", dlib::LERROR.priority, {"error"}},
      {"just above ERROR", 301, {}},
      {"FATAL", dlib::LFATAL.priority, {}},
  };
  for (const Case& c : cases) {
    RecordingLog log(c.threshold);
    char infoFormat[] = "info%n";
    char warnFormat[] = "warn%n";
    char errorFormat[] = "error%n";
    // Each counter stays -1 when its message is dropped before vsnprintf runs. Otherwise %n stores
    // the number of characters before it.
    int infoFormatted = -1;
    int warnFormatted = -1;
    int errorFormatted = -1;
    log.info(infoFormat, &infoFormatted);
    log.warn(warnFormat, &warnFormatted);
    log.error(errorFormat, &errorFormatted);

    EXPECT_EQ(log.messages, c.written) << c.name;
    // A written message's %n holds its own length, for example 4 for "info". A dropped one keeps
    // -1.
    const auto lengthIfWritten = [&](const std::string& message) {
      const bool written = std::find(c.written.begin(), c.written.end(), message) != c.written.end();
      return written ? static_cast<int>(message.size()) : -1;
    };
    EXPECT_EQ(infoFormatted, lengthIfWritten("info")) << c.name;
    EXPECT_EQ(warnFormatted, lengthIfWritten("warn")) << c.name;
    EXPECT_EQ(errorFormatted, lengthIfWritten("error")) << c.name;
  }
}

TEST(LogTest, MessagesAreCutToTheFirst999Characters) {
  std::string text;
  // 1500 bytes cycling through a to z, so the prefix that is kept can be compared exactly.
  for (int i = 0; i < 1500; ++i) text += static_cast<char>('a' + i % 26);
  RecordingLog log(100);
  log.error("%s", text.c_str());
  ASSERT_EQ(log.messages.size(), 1u);
  // bufferSize is 1000 including the terminator, which leaves 999 characters. formatInto also
  // forces the last byte to zero.
  EXPECT_EQ(log.messages[0].size(), 999u);
  EXPECT_EQ(log.messages[0], text.substr(0, 999));

  // A message of exactly 999 characters fits whole.
  log.info("%s", text.substr(0, 999).c_str());
  EXPECT_EQ(log.messages[1], text.substr(0, 999));
}

TEST(LogTest, ClientTextAsArgumentIsNotInterpreted) {
  RecordingLog log(100);
  // The client text is only the argument of "%s", so its own conversions are copied literally and
  // never read an argument.
  log.info("login %s", "%s%n%x");
  EXPECT_EQ(log.messages.at(0), "login %s%n%x");
}

// Client text in a message reaches no log as control characters, while the line
// breaks of the format itself stay.
TEST(LogTest, ControlsOfTheArgumentsAreShownAndTheFormatsLineBreaksKept) {
  struct Case {
    const char* name;
    std::function<void(vorn::Log&)> log;
    std::string written;
  };
  // In the last case the message is "a\n\n\nb", and formatting "%s\r%s" again gives "a\n\r\nb".
  // Only index 2 differs, where the format's break was, so it alone stays a line break; the breaks
  // at 1 and 3 become \x0A.
  const Case cases[] = {
      {"a title sequence in a path",
       [](vorn::Log& log) { log.warn("Unsupported request: %s", "/vorn/token?3&\x1B]0;x\x07"); },
       "Unsupported request: /vorn/token?3&\\x1B]0;x\\x07"},
      {"clearing the screen", [](vorn::Log& log) { log.info("%s", "\x1B[2J"); }, "\\x1B[2J"},
      {"C1 CSI as UTF-8 and a byte that is not UTF-8",
       [](vorn::Log& log) { log.info("login %s", "\xC2\x9B" "2J\xFF"); },
       "login \\xC2\\x9B2J\\xFF"},
      {"valid UTF-8", [](vorn::Log& log) { log.info("login %s", "Zo\xC3\xAB \xE2\x82\xAC"); },
       "login Zo\xC3\xAB \xE2\x82\xAC"},
      {"the format's line breaks", [](vorn::Log& log) { log.error("%s\n%s\n%s", "a", "b", "c"); },
       "a\nb\nc"},
      {"a line break of an argument",
       [](vorn::Log& log) { log.warn("path: %s", "/a\nERROR forged"); },
       "path: /a\\x0AERROR forged"},
      {"line breaks of both",
       [](vorn::Log& log) { log.error("one\n%s\nthree %d", "two\r\nforged", 3); },
       "one\ntwo\\x0D\\x0Aforged\nthree 3"},
      {"a line break of the format next to one of an argument",
       [](vorn::Log& log) { log.error("%s\n%s", "a\n", "\nb"); }, "a\\x0A\n\\x0Ab"},
  };
  // Each case gets its own log, so messages.size() is the number of lines that case wrote.
  for (const Case& c : cases) {
    RecordingLog log(100);
    c.log(log);
    EXPECT_EQ(log.messages, std::vector<std::string>{c.written}) << c.name;
  }
}

TEST(LogTest, AMessageWrittenAsItStandsIsOneLine) {
  RecordingLog log(100);
  // write bypasses visibleLines and the threshold. Even its line break is escaped, and the level
  // is passed on as given.
  log.write("a\nb\x1B[2J", dlib::LWARN);
  EXPECT_EQ(log.messages, std::vector<std::string>{"a\\x0Ab\\x1B[2J"});
  EXPECT_EQ(log.priorities, std::vector<int>{200});
}

// The cut comes first: the escaped bytes of a message at the limit make a longer line.
TEST(LogTest, TheEscapeFollowsTheCut) {
  RecordingLog log(100);
  // The 1500 escape bytes are first cut to 999, and each then becomes the four characters \x1B,
  // giving 3996.
  log.info("%s", std::string(1500, '\x1B').c_str());
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].size(), 999u * 4);
  EXPECT_EQ(log.messages[0].substr(0, 8), "\\x1B\\x1B");
}

TEST(ConsoleLogTest, InfoAndWarnAreOnePlainLine) {
  // The default threshold is INFO, so both lines are written.
  ConsoleLog log;
  testing::internal::CaptureStdout();
  log.info("started on port %d", 8080);
  log.warn("%s", "low");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "started on port 8080\nlow\n");
}

TEST(ConsoleLogTest, ErrorIsPrecededByAnEmptyLine) {
  // ConsoleLog's error puts an empty line before itself but none after, so "after" follows
  // directly.
  ConsoleLog log(100);
  testing::internal::CaptureStdout();
  log.info("before");
  log.error("broken: %s", "disk");
  log.info("after");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "before\n\nbroken: disk\nafter\n");
}

TEST(ConsoleLogTest, ClientControlsNeverReachTheConsole) {
  ConsoleLog log(100);
  testing::internal::CaptureStdout();
  // The format's break splits the two parts, while the title and clear-screen sequences inside the
  // argument come out escaped.
  log.error("%s\n%s", "Unsupported request:", "/\x1B]0;owned\x07\x1B[2J");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nUnsupported request:\n/\\x1B]0;owned\\x07\\x1B[2J\n");
}

TEST(ConsoleLogTest, ThresholdIsHonoured) {
  // With a threshold of 300, info and warn are dropped, yet the error still gets its empty line
  // before it.
  ConsoleLog log(300);
  testing::internal::CaptureStdout();
  log.info("no");
  log.warn("no");
  log.error("yes");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nyes\n");
}

TEST(ConsoleLogTest, SharedLogWritesToStandardOutput) {
  testing::internal::CaptureStdout();
  // sharedLog is constant-initialised and needs no setup before use.
  sharedLog.info("shared %d", 7);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "shared 7\n");
}

// Points VORN_EVENT_LOG_FILE at a fresh file while it lives.
class EventLogFile {
 public:
  // mkstemp creates and names the file. Only its path is needed, so the descriptor is closed at
  // once.
  EventLogFile() {
    char pattern[] = "/tmp/vorn-event-log-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0) ::close(fd);
    path_ = pattern;
    // The previous value is kept so that the destructor can restore it, or unset the variable when
    // there was none.
    if (const char* old = std::getenv("VORN_EVENT_LOG_FILE")) {
      hadPrevious_ = true;
      previous_ = old;
    }
    setenv("VORN_EVENT_LOG_FILE", path_.c_str(), 1);
  }
  ~EventLogFile() {
    if (hadPrevious_) {
      setenv("VORN_EVENT_LOG_FILE", previous_.c_str(), 1);
    } else {
      unsetenv("VORN_EVENT_LOG_FILE");
    }
    std::remove(path_.c_str());
  }
  std::string contents() const {
    // Reads the whole file in binary, so escapes and line breaks arrive exactly as written.
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
  std::string previous_;
  bool hadPrevious_ = false;
};

TEST(ServiceLogTest, LevelsReachTheEventLog) {
  EventLogFile file;
  // The default threshold of 100 admits all three levels.
  vorn::ServiceLog log;
  log.info("listening on %d", 8080);
  log.warn("pool %s", "full");
  log.error("cannot save");
  // Each event becomes a line of its level's name and its text.
  EXPECT_EQ(file.contents(), "INFO listening on 8080\nWARN pool full\nERROR cannot save\n");
}

TEST(ServiceLogTest, ClientControlsNeverReachTheEventLog) {
  EventLogFile file;
  vorn::ServiceLog log;
  log.warn("path %s", "/\x1B[2J\nERROR forged");
  // A valid UTF-8 é is kept as it is, and the break from the format stays a real line break.
  log.error("%s\n%s", "cannot start", "R\xC3\xA9seau");
  EXPECT_EQ(file.contents(),
            "WARN path /\\x1B[2J\\x0AERROR forged\nERROR cannot start\nR\xC3\xA9seau\n");
}

TEST(ServiceLogTest, FatalAndOtherPrioritiesWriteNothing) {
  EventLogFile file;
  vorn::ServiceLog log;
  // reportVisible maps only priorities 100, 200 and 300. write ignores the threshold, so it is
  // this mapping alone that drops FATAL, DEBUG and 150.
  log.write("fatal", dlib::LFATAL);
  log.write("debug", dlib::LDEBUG);
  log.write("odd", dlib::log_level(150, "ODD"));
  EXPECT_EQ(file.contents(), "");
}

TEST(ServiceLogTest, ThresholdIsHonoured) {
  EventLogFile file;
  // A threshold of 200 drops INFO before any formatting.
  vorn::ServiceLog log(200);
  log.info("dropped");
  log.warn("kept");
  EXPECT_EQ(file.contents(), "WARN kept\n");
}

// The console writes a line for each request, as an operator watching it expects; a
// log diverted to another writes there, under the other's rules.
TEST(LogTest, RequestsAreLinesOnTheConsoleAndFollowADiversion) {
  RecordingLog console(dlib::LINFO.priority);
  // RecordingLog keeps Log's noteRequest. A grant becomes an INFO line, and an unsupported request
  // becomes a WARN that includes its escaped detail.
  console.request(vorn::RequestNotice::grant);
  console.request(vorn::RequestNotice::unsupported, "/vorn/token?3&\x1B[2J");
  EXPECT_EQ(console.messages, (std::vector<std::string>{
                                  "Token requested",
                                  "Unsupported protocol version or request method: "
                                  "/vorn/token?3&\\x1B[2J"}));
  EXPECT_EQ(console.priorities, (std::vector<int>{100, 200}));

  RecordingLog destination(dlib::LINFO.priority);
  // While diverted, the notice goes to destination's noteRequest, and the error's formatted text
  // goes to destination's writeVisible.
  console.divertTo(&destination);
  console.request(vorn::RequestNotice::probe);
  console.error("lost %d", 1);
  console.divertTo(nullptr);
  console.info("back");
  EXPECT_EQ(destination.messages, (std::vector<std::string>{"Probe received", "lost 1"}));
  EXPECT_EQ(console.messages.back(), "back");
  // That is two lines from before the diversion plus "back": nothing written during the diversion
  // stayed with console.
  EXPECT_EQ(console.messages.size(), 3u);
}

// The service counts its requests and writes their summary every five minutes, only
// when there were any, and at the stop whatever was counted since the last one.
TEST(ServiceLogTest, RequestsAreSummedUpNotWrittenOneByOne) {
  using namespace std::chrono_literals;
  EventLogFile file;
  const vorn::ServiceLog::Clock::time_point start = vorn::ServiceLog::Clock::now();
  // The explicit start time makes the summary periods count from a known point.
  vorn::ServiceLog log(dlib::LINFO.priority, start);
  for (int i = 0; i < 120; ++i) log.request(vorn::RequestNotice::grant);
  for (int i = 0; i < 3; ++i) log.request(vorn::RequestNotice::renewal);
  log.request(vorn::RequestNotice::statusPage);
  log.request(vorn::RequestNotice::unsupported, "/vorn/token?3");
  // ServiceLog's noteRequest only counts, so nothing has reached the file yet.
  EXPECT_EQ(file.contents(), "");

  // 299 s is under summaryInterval. At 300 s the summary is written and summarySince_ moves to
  // start + 300 s.
  log.writeDue(start + 299s);
  EXPECT_EQ(file.contents(), "");
  log.writeDue(start + 300s);
  const std::string first = "INFO In the last 5 minutes: 120 token requests, 3 renewals, "
                            "1 status page, 1 unsupported request.\n";
  EXPECT_EQ(file.contents(), first);
  // Nothing counted since: no line.
  log.writeDue(start + 600s);
  // At 600 s the summary is due again, and summarySince_ moves to 600 s even though nothing is
  // written.
  EXPECT_EQ(file.contents(), first);

  log.request(vorn::RequestNotice::probe);
  log.request(vorn::RequestNotice::tokenReturn);
  // writeSummary does not wait for the interval. 645 - 600 = 45 s, which is under a minute, so the
  // period is given in seconds. The kinds appear in enum order, token return before probe.
  log.writeSummary(start + 645s);
  EXPECT_EQ(file.contents(), first + "INFO In the last 45 seconds: 1 token return, 1 probe.\n");
}

// However many informational lines come, the service writes 60 a minute and then says
// how many it held back; warnings and errors are always written, in their order.
TEST(ServiceLogTest, InformationalLinesAreBoundedWarningsAndErrorsAreNot) {
  EventLogFile file;
  vorn::ServiceLog log;
  // All 500 lines fall in one interval: the first 60 are admitted and the other 440 are counted as
  // held back.
  for (int i = 0; i < 500; ++i) log.info("routine %d", i);
  log.warn("a warning");
  log.error("an error");
  // A time one boundInterval past now ends that interval, so writeHeldBack reports the 440 first.
  // The summary that follows is empty because nothing was requested.
  log.writeSummary(vorn::ServiceLog::Clock::now() + vorn::ServiceLog::boundInterval);

  const std::string contents = file.contents();
  // 60 admitted lines, the warning, the error and the held-back report make 63.
  EXPECT_EQ(std::count(contents.begin(), contents.end(), '\n'), 60 + 3) << contents;
  EXPECT_NE(contents.find("INFO routine 59\n"), std::string::npos);
  EXPECT_EQ(contents.find("routine 60"), std::string::npos);
  const std::string tail =
      "INFO routine 59\nWARN a warning\nERROR an error\nWARN 440 informational lines were "
      "held back: the service writes at most 60 a minute. Warnings and errors are always "
      "written.\n";
  // The warning and the error come right after the 60th admitted line. The report comes last,
  // because it waits for the interval to end.
  EXPECT_EQ(contents.substr(contents.size() - std::min(contents.size(), tail.size())), tail);
}

}  // namespace
