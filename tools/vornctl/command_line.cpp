#include "tools/vornctl/command_line.h"

#include <optional>

#include "tools/vornctl/date_text.h"

namespace vornctl {
namespace {

ParsedCommandLine failure(std::string error) {
  ParsedCommandLine result;
  result.error = std::move(error);
  return result;
}

ParsedCommandLine success(Command command) {
  ParsedCommandLine result;
  result.valid = true;
  result.command = std::move(command);
  return result;
}

// Digits only: no sign, no blanks, nothing after the number. The length is bounded
// before the value is built, so no count of digits can overflow.
std::optional<std::int32_t> parsePoolSize(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > maxPoolSize) return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

ParsedCommandLine parseSet(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) return failure("set: which setting? (pool, date or app-version)");
  const std::string& setting = arguments[1];
  if (setting != "pool" && setting != "date" && setting != "app-version") {
    return failure("set: unknown setting " + quoted(setting) +
                   " (the settings are pool, date and app-version)");
  }
  if (arguments.size() < 3) return failure("set " + setting + ": the new value is missing");
  if (arguments.size() > 3) {
    return failure("set " + setting + ": one value only (put a text with blanks in quotes)");
  }
  const std::string& value = arguments[2];
  Command command;
  if (setting == "pool") {
    const std::optional<std::int32_t> size = parsePoolSize(value);
    if (!size) {
      return failure("set pool: " + quoted(value) + " is not a whole number from 0 to " +
                     std::to_string(maxPoolSize));
    }
    command.action = Action::setPool;
    command.poolSize = *size;
  } else if (setting == "date") {
    const std::optional<std::int64_t> date = parseDate(value);
    if (!date) {
      return failure("set date: " + quoted(value) +
                     " is not a date YYYY-MM-DD of a real day from 1970 to 9999");
    }
    command.action = Action::setDate;
    command.dateValue = *date;
  } else {
    command.action = Action::setAppVersion;
    command.text = value;
  }
  return success(command);
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return failure("no command given");
  const std::string& word = arguments[0];
  if (word == "set") return parseSet(arguments);

  Command command;
  std::size_t expected = 1;
  if (word == "help" || word == "--help" || word == "-h") {
    command.action = Action::help;
  } else if (word == "show") {
    command.action = Action::show;
  } else if (word == "protocol") {
    command.action = Action::protocol;
  } else if (word == "release") {
    if (arguments.size() < 2) return failure("release: the token identifier is missing");
    command.action = Action::release;
    command.text = arguments[1];
    expected = 2;
  } else {
    return failure("unknown command " + quoted(word));
  }
  if (arguments.size() > expected) {
    return failure(word + ": unexpected argument " + quoted(arguments[expected]));
  }
  return success(command);
}

bool changesRecord(Action action) {
  switch (action) {
    case Action::setPool:
    case Action::setDate:
    case Action::setAppVersion:
    case Action::release:
      return true;
    case Action::help:
    case Action::show:
    case Action::protocol:
      return false;
  }
  return false;
}

}  // namespace vornctl
