/*
 * Turns the words after the program name into an Invocation with every default filled in.
 * parseCommandLine resets the Invocation, takes the server, login and computer from Surroundings,
 * and reads the command word. It then walks the options: each name must be in optionRules and
 * carry the command's bit from bitOf before applyOption checks and stores its value. After the
 * walk it checks VORN_SERVER only when no --server replaced it, then runs checkComplete. All state
 * lives in the Invocation passed in; dayNumberOfDate, used for --server-date, is exported as well.
 */
#include "tools/client/command_line.h"

#include <algorithm>
#include <cstdint>

#include "tools/client/server_list.h"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;

// Used only when VORN_SERVER is empty, and never passed through checkServers, unlike --server and
// VORN_SERVER.
constexpr char defaultServer[] = "http://127.0.0.1:8080";
constexpr char commandNames[] = "acquire, renew, release, probe or exec";

// Which commands take an option.
enum : unsigned { onAcquire = 1, onRenew = 2, onProbe = 4, onExec = 8, onRelease = 16, onAll = 31 };

struct OptionRule {
  const char* name;
  unsigned commands;
};

// The lookup matches the whole text before any '='. A name missing here is refused as an unknown
// option even if applyOption has a branch for it.
constexpr OptionRule optionRules[] = {
    {"--server", onAll},
    {"--timeout", onAll},
    {"--token-id", onAcquire | onRenew | onRelease | onExec},
    {"--login", onAcquire | onExec},
    {"--computer", onAcquire | onExec},
    {"--app-version", onAcquire | onExec},
    {"--server-date", onAcquire | onExec},
    {"--protocol", onAcquire | onRenew | onRelease | onExec},
    {"--wait", onAcquire | onExec},
    {"--grant", onRenew | onRelease},
    {"--renew-every", onExec},
};

// none gives 0, so no option would apply to it; parseCommandLine refuses an unknown command before
// the option loop, so that case is not reached there.
unsigned bitOf(Command command) {
  switch (command) {
    case Command::acquire: return onAcquire;
    case Command::renew: return onRenew;
    case Command::release: return onRelease;
    case Command::probe: return onProbe;
    case Command::exec: return onExec;
    case Command::none: break;
  }
  return 0;
}

Command commandNamed(const std::string& word) {
  if (word == "acquire") return Command::acquire;
  if (word == "renew") return Command::renew;
  if (word == "release") return Command::release;
  if (word == "probe") return Command::probe;
  if (word == "exec") return Command::exec;
  return Command::none;
}

// A whole number from `low` to `high`, digits only.
bool readNumber(const std::string& text, long low, long high, long& value) {
  // At most nine digits keeps the value under 1000000000, so std::stol cannot overflow, and the
  // empty check spares stol an empty text. A sign fails the digit test below, so "-1" for --wait
  // is refused.
  if (text.empty() || text.size() > 9) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  value = std::stol(text);
  return value >= low && value <= high;
}

// Whether `urls`, from `where` (an option or a variable), lists server addresses that
// requests can go to. The requests would refuse a bad one too; checked here, the
// message says where it came from.
bool checkServers(const std::string& urls, const std::string& where, std::string& error) {
  std::vector<std::string> addresses;
  std::string why;
  // Only the verdict and the reason are used; the split addresses are dropped.
  if (serverAddresses(urls, addresses, why)) return true;
  error = where + ": " + why;
  return false;
}

// Applies one option's value. Returns false with the reason.
bool applyOption(const std::string& name, const std::string& value, Invocation& invocation,
                 std::string& error) {
  long number = 0;
  if (name == "--server") {
    if (!checkServers(value, name, error)) return false;
    invocation.server.url = value;
  } else if (name == "--timeout") {
    if (!readNumber(value, 1, 3600, number)) {
      error = "--timeout takes a number of seconds from 1 to 3600";
      return false;
    }
    invocation.server.totalTimeout = std::chrono::seconds(number);
    // Connecting gets at most 5 s: --timeout 3 gives 3 s for both, --timeout 60 gives 60 s in all
    // and 5 s to connect.
    invocation.server.connectTimeout =
        std::min<std::chrono::milliseconds>(std::chrono::seconds(number), 5s);
  } else if (name == "--token-id") {
    // An empty value from "--token-id=" is stored as is; checkComplete refuses it for the commands
    // that need one.
    invocation.request.tokenId = value;
  } else if (name == "--login") {
    invocation.request.login = value;
  } else if (name == "--computer") {
    invocation.request.computer = value;
  } else if (name == "--app-version") {
    invocation.request.appVersion = value;
  } else if (name == "--server-date") {
    std::int32_t day = 0;
    if (!dayNumberOfDate(value, day)) {
      error = "--server-date takes a date written YYYY-MM-DD";
      return false;
    }
    invocation.request.dayNumber = day;
  } else if (name == "--protocol") {
    // Only the exact texts count, so "01" or "2 " is refused.
    if (value != "1" && value != "2") {
      error = "--protocol is 1 or 2";
      return false;
    }
    invocation.request.protocolVersion = value == "1" ? 1 : 2;
  } else if (name == "--wait") {
    if (!readNumber(value, 0, 99999999, number)) {
      error = "--wait takes a number of seconds";
      return false;
    }
    // The upper bound of 99999999 fits in an int, so the cast keeps the value.
    invocation.waitSeconds = static_cast<int>(number);
  } else if (name == "--grant") {
    invocation.grantText = value;
  } else if (name == "--renew-every") {
    // Each renewal keeps the lease for 900 seconds.
    if (!readNumber(value, 1, 899, number)) {
      error = "--renew-every takes a number of seconds from 1 to 899";
      return false;
    }
    invocation.renewEvery = std::chrono::seconds(number);
  }
  // Every name in optionRules has a branch above, and other names are refused before this is
  // called.
  return true;
}

// What a command needs that has no default.
bool checkComplete(const Invocation& invocation, std::string& error) {
  const Command command = invocation.command;
  // The token identifier is checked before the grant, so "renew --grant X" reports the missing
  // --token-id first. probe needs nothing here.
  const bool namesAGrant = command == Command::renew || command == Command::release;
  if ((command == Command::acquire || command == Command::exec || namesAGrant) &&
      invocation.request.tokenId.empty()) {
    error = "--token-id is required";
    return false;
  }
  if (namesAGrant && invocation.grantText.empty()) {
    error = "--grant is required (the grant that acquire printed)";
    return false;
  }
  if (command == Command::exec && invocation.commandLine.empty()) {
    error = "exec needs a command: vorn-client exec [options] -- COMMAND [ARGS...]";
    return false;
  }
  return true;
}

}  // namespace

bool parseCommandLine(const std::vector<std::string>& args, const Surroundings& surroundings,
                      Invocation& invocation, std::string& error) {
  // The reset drops anything from an earlier parse into the same Invocation; on failure it keeps
  // whatever was stored up to the error.
  invocation = Invocation();
  invocation.server.url =
      surroundings.serverVariable.empty() ? defaultServer : surroundings.serverVariable;
  invocation.request.login = surroundings.userName;
  invocation.request.computer = surroundings.hostName;

  if (args.empty()) {
    error = "a command is required: " + std::string(commandNames);
    return false;
  }
  // Help as the first word returns before the command is read, so the command stays none and
  // nothing else is checked.
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    invocation.help = true;
    return true;
  }
  // --version counts only alone; "--version x" goes on to commandNamed and is an unknown command.
  if (args.size() == 1 && args[0] == "--version") {
    invocation.version = true;
    return true;
  }
  invocation.command = commandNamed(args[0]);
  if (invocation.command == Command::none) {
    error = "unknown command \"" + args[0] + "\": " + commandNames;
    return false;
  }

  bool serverNamed = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool isExec = invocation.command == Command::exec;
    // For exec, "--" or the first word without a leading '-' ends the options. An option's value
    // never gets here, since it is taken by ++i. Example: exec --token-id T1 make -j2 gives
    // commandLine make -j2; a "--" itself is skipped.
    if (arg == "--" || (isExec && arg.rfind("-", 0) != 0)) {
      if (!isExec) {
        error = "unexpected argument \"" + arg + "\"";
        return false;
      }
      invocation.commandLine.assign(args.begin() + static_cast<long>(i) + (arg == "--" ? 1 : 0),
                                    args.end());
      break;
    }
    // Returns before checkComplete, so asking for help needs no token identifier or grant.
    if (arg == "--help" || arg == "-h") {
      invocation.help = true;
      return true;
    }
    // Without '=', npos makes the name the whole word.
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const auto rule = std::find_if(std::begin(optionRules), std::end(optionRules),
                                   [&](const OptionRule& r) { return name == r.name; });
    if (rule == std::end(optionRules)) {
      // A word without a leading '-' (outside exec) is a stray argument, not an option.
      error = arg.rfind("-", 0) == 0 ? "unknown option " + name
                                     : "unexpected argument \"" + arg + "\"";
      return false;
    }
    if ((rule->commands & bitOf(invocation.command)) == 0) {
      error = name + " does not apply to " + args[0];
      return false;
    }
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // The next word is taken whatever it looks like: "--token-id --login" sets the identifier to
      // "--login".
      value = args[++i];
    } else {
      error = name + " needs a value";
      return false;
    }
    // A repeated option overwrites the earlier value, so the last one wins.
    if (!applyOption(name, value, invocation, error)) return false;
    serverNamed = serverNamed || name == "--server";
  }
  // An unusable VORN_SERVER matters only where no --server stands in for it.
  if (!serverNamed && !surroundings.serverVariable.empty() &&
      !checkServers(surroundings.serverVariable, "VORN_SERVER", error)) {
    return false;
  }
  return checkComplete(invocation, error);
}

bool dayNumberOfDate(const std::string& text, std::int32_t& dayNumber) {
  // YYYY-MM-DD, digits where digits belong.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  // With the length and both dashes checked, every other position must be a digit, so std::stoi
  // below sees digits only and a sign as in "+026" fails here.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const int year = std::stoi(text.substr(0, 4));
  const int month = std::stoi(text.substr(5, 2));
  const int day = std::stoi(text.substr(8, 2));
  // 2000 is a leap year (divisible by 400) and 1900 is not (divisible by 100 only).
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int monthDays[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > monthDays[month - 1]) return false;

  // Days from 1970-01-01 in the proleptic Gregorian calendar, counting years from March
  // so that the leap day comes last.
  const int y = month <= 2 ? year - 1 : year;
  // Rounds down for negative years: 0000-01-01 gives y = -1, era -1 and yearOfEra 399.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yearOfEra = y - era * 400;
  // Months are counted from March: March gives 0, January (153*10+2)/5 = 306.
  const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era holds 146097 days. For 1970-01-01: y 1969, era 4, yearOfEra 369, dayOfYear 306,
  // dayOfEra 135080; 4*146097 + 135080 = 719468, so that date gives 0.
  dayNumber = era * 146097 + dayOfEra - 719468;
  return true;
}

}  // namespace vorn::client
