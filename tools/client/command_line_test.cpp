// Reading vorn-client's command line: defaults, forms of options, and what is refused.
#include "tools/client/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::client {
namespace {

// Gives a user and a host but no VORN_SERVER, so parses use the built-in server and take login and
// computer from here.
Surroundings surroundings() {
  Surroundings here;
  here.userName = "ann";
  here.hostName = "pc7";
  return here;
}

TEST(CommandLineTest, DefaultsComeFromTheSurroundings) {
  Invocation invocation;
  std::string error;
  ASSERT_TRUE(parseCommandLine({"acquire", "--token-id", "T1"}, surroundings(), invocation, error))
      << error;
  EXPECT_EQ(invocation.command, Command::acquire);
  EXPECT_EQ(invocation.server.url, "http://127.0.0.1:8080");
  EXPECT_EQ(invocation.request.login, "ann");
  EXPECT_EQ(invocation.request.computer, "pc7");
  // No --protocol is given, and the parser sets protocolVersion only from that option, so 2 is the
  // request's own default.
  EXPECT_EQ(invocation.request.protocolVersion, 2);
  EXPECT_FALSE(invocation.request.dayNumber.has_value());

  Surroundings withServer = surroundings();
  withServer.serverVariable = "http://tokens:9000";
  // The same Invocation is reused; the parser resets it first. probe needs no token identifier,
  // and the valid variable replaces the built-in address.
  ASSERT_TRUE(parseCommandLine({"probe"}, withServer, invocation, error)) << error;
  EXPECT_EQ(invocation.server.url, "http://tokens:9000");
}

// --server and VORN_SERVER name one server or a list of them; every address of the one
// in use must be a plain HTTP one, or nothing runs.
TEST(CommandLineTest, ServerLists) {
  // Each case runs probe, which takes --server. In a failing case, `said` is a piece the error
  // must hold, such as the "--server" or "VORN_SERVER" prefix that checkServers adds. A bad
  // VORN_SERVER is accepted when --server is given, because the variable is then not checked.
  const struct {
    const char* name;
    std::string variable;                 // VORN_SERVER
    std::vector<std::string> serverArgs;  // after "probe"
    bool valid;
    std::string url;    // when valid
    const char* said;   // in the error otherwise
  } cases[] = {
      {"a list in --server", "", {"--server", "http://a:8080,http://b:8080"}, true,
       "http://a:8080,http://b:8080", ""},
      {"a list after --server=", "", {"--server=http://a:8080, http://b:8080/"}, true,
       "http://a:8080, http://b:8080/", ""},
      {"a list in VORN_SERVER", "http://a:8080,http://b:8080", {}, true,
       "http://a:8080,http://b:8080", ""},
      {"--server in place of a bad VORN_SERVER", "http://a:8080,tokens:8080",
       {"--server", "http://b:8080"}, true, "http://b:8080", ""},
      {"HTTPS in the list", "", {"--server", "http://a:8080,https://b:8443"}, false, "",
       "--server: not a plain HTTP server address: https://b:8443"},
      {"no scheme in the list", "", {"--server", "http://a:8080,b:8080"}, false, "", "b:8080"},
      {"an empty address in the list", "", {"--server", "http://a:8080,,http://b:8080"}, false,
       "", "empty address"},
      {"a comma at the end", "", {"--server", "http://a:8080,"}, false, "", "empty address"},
      {"an empty --server", "", {"--server="}, false, "", "--server"},
      {"a bad address in VORN_SERVER", "http://a:8080,tokens:8080", {}, false, "",
       "VORN_SERVER: not a plain HTTP server address: tokens:8080"},
  };
  for (const auto& c : cases) {
    Surroundings here = surroundings();
    here.serverVariable = c.variable;
    std::vector<std::string> args = {"probe"};
    args.insert(args.end(), c.serverArgs.begin(), c.serverArgs.end());
    Invocation invocation;
    std::string error;
    EXPECT_EQ(parseCommandLine(args, here, invocation, error), c.valid) << c.name << ": " << error;
    if (c.valid) {
      // The URL is kept as written, blanks and trailing slash included.
      EXPECT_EQ(invocation.server.url, c.url) << c.name;
    } else {
      EXPECT_NE(error.find(c.said), std::string::npos) << c.name << ": " << error;
    }
  }
}

TEST(CommandLineTest, ExecTakesOptionsThenTheCommand) {
  Invocation invocation;
  std::string error;
  // The options mix the name=value and separate-value forms. The "--token-id" after "--" belongs
  // to the command and is not read as an option.
  ASSERT_TRUE(parseCommandLine({"exec", "--token-id=T1", "--renew-every", "60", "--protocol=1",
                                "--server-date", "2026-12-31", "--wait", "30", "--", "make",
                                "--token-id", "x"},
                               surroundings(), invocation, error))
      << error;
  EXPECT_EQ(invocation.request.tokenId, "T1");
  EXPECT_EQ(invocation.renewEvery, std::chrono::seconds(60));
  EXPECT_EQ(invocation.request.protocolVersion, 1);
  // 2026-12-31 lies 20818 days after 1970-01-01, the same value DayNumbersOfDates expects.
  EXPECT_EQ(invocation.request.dayNumber, 20818);
  EXPECT_EQ(invocation.waitSeconds, 30);
  EXPECT_EQ(invocation.commandLine, (std::vector<std::string>{"make", "--token-id", "x"}));

  // Without "--", the first word that is not an option starts the command.
  ASSERT_TRUE(parseCommandLine({"exec", "--token-id", "T1", "make", "-j2"}, surroundings(),
                               invocation, error))
      << error;
  // Without "--", options stop at "make", so "-j2" after it stays in the command.
  EXPECT_EQ(invocation.commandLine, (std::vector<std::string>{"make", "-j2"}));
}

TEST(CommandLineTest, HelpOfEachCommand) {
  const struct {
    std::vector<std::string> args;
    Command command;
  } cases[] = {
      {{"--help"}, Command::none},
      {{"acquire", "--help"}, Command::acquire},
      {{"exec", "--token-id", "T1", "--help", "--", "make"}, Command::exec},
      {{"renew", "-h"}, Command::renew},
      {{"release", "--help"}, Command::release},
  };
  for (const auto& c : cases) {
    Invocation invocation;
    std::string error;
    // Help returns as soon as it is seen, before the token identifier or grant is required; the
    // command already read stays set, and is none for help alone.
    ASSERT_TRUE(parseCommandLine(c.args, surroundings(), invocation, error)) << c.args[0];
    EXPECT_TRUE(invocation.help) << c.args[0];
    EXPECT_EQ(invocation.command, c.command) << c.args[0];
  }
}

TEST(CommandLineTest, BadUsage) {
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no command", {}},
      {"unknown command", {"borrow", "--token-id", "T1"}},
      {"no token identifier", {"acquire"}},
      {"empty token identifier", {"acquire", "--token-id="}},
      {"unknown option", {"acquire", "--token-id", "T1", "--tokenid", "T2"}},
      {"option of another command", {"probe", "--token-id", "T1"}},
      {"option without its value", {"acquire", "--token-id"}},
      {"stray word", {"acquire", "--token-id", "T1", "extra"}},
      {"protocol 3", {"acquire", "--token-id", "T1", "--protocol", "3"}},
      {"renewal every 0 s", {"exec", "--token-id", "T1", "--renew-every", "0", "--", "true"}},
      {"renewal every 900 s", {"exec", "--token-id", "T1", "--renew-every", "900", "--", "true"}},
      {"renewal period not a number",
       {"exec", "--token-id", "T1", "--renew-every", "5s", "--", "true"}},
      {"negative wait", {"acquire", "--token-id", "T1", "--wait", "-1"}},
      {"timeout 0", {"probe", "--timeout", "0"}},
      {"impossible date", {"acquire", "--token-id", "T1", "--server-date", "2026-02-29"}},
      {"date in another form", {"acquire", "--token-id", "T1", "--server-date", "31.12.2026"}},
      {"exec without a command", {"exec", "--token-id", "T1", "--"}},
      {"renewal without its grant", {"renew", "--token-id", "T1"}},
      {"renewal without its identifier", {"renew", "--grant", "PlKh"}},
      {"release without its grant", {"release", "--token-id", "T1"}},
      {"release without its identifier", {"release", "--grant", "PlKh"}},
      {"release with an option of acquire",
       {"release", "--token-id", "T1", "--grant", "PlKh", "--wait", "5"}},
  };
  for (const auto& c : cases) {
    Invocation invocation;
    std::string error;
    // Only the failure and a non-empty message are checked. "empty token identifier" passes
    // applyOption and is refused by checkComplete; "negative wait" fails because readNumber takes
    // digits only; "renewal without its identifier" fails on the token identifier before the
    // grant.
    EXPECT_FALSE(parseCommandLine(c.args, surroundings(), invocation, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(CommandLineTest, DayNumbersOfDates) {
  const struct {
    const char* date;
    std::int32_t day;
  } cases[] = {
      {"1970-01-01", 0},   {"1969-12-31", -1},    {"2000-02-29", 11016},
      {"2000-03-01", 11017}, {"2026-12-31", 20818}, {"0000-01-01", -719528},
  };
  for (const auto& c : cases) {
    // Preset to 12345, so a day count that was not written would show.
    std::int32_t day = 12345;
    EXPECT_TRUE(dayNumberOfDate(c.date, day)) << c.date;
    EXPECT_EQ(day, c.day) << c.date;
  }
  std::int32_t day = 0;
  // 1900 is not a leap year, April has 30 days, a one-digit month makes the text nine long, and
  // the sign fails the digit check.
  for (const char* notADate : {"1900-02-29", "2026-13-01", "2026-04-31", "2026-1-01", "+026-01-01"}) {
    EXPECT_FALSE(dayNumberOfDate(notADate, day)) << notADate;
  }
}

}  // namespace
}  // namespace vorn::client
