#include "tools/vornctl/command_line.h"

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

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

ParsedCommandLine parseSet(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) {
    return failure(std::string("set: which setting? (") + vorn::settingNamesText + ")");
  }
  const std::string& setting = arguments[1];
  if (arguments.size() < 3) {
    // An unknown name is named as such before a missing value.
    const vorn::CheckedSetting named = vorn::checkSetting(setting, "");
    if (!named.valid && named.error.rfind("set: unknown", 0) == 0) return failure(named.error);
    return failure("set " + setting + ": the new value is missing");
  }
  if (arguments.size() > 3) {
    return failure("set " + setting + ": one value only (put a text with blanks in quotes)");
  }
  const vorn::CheckedSetting checked = vorn::checkSetting(setting, arguments[2]);
  if (!checked.valid) return failure(checked.error);
  Command command;
  command.action = Action::set;
  command.change = checked.change;
  command.setting = setting;
  command.value = arguments[2];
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
    if (arguments.size() > 1 && arguments[1] == "--json") {
      command.json = true;
      expected = 2;
    }
  } else if (word == "status") {
    command.action = Action::status;
  } else if (word == "metrics") {
    command.action = Action::metrics;
  } else if (word == "protocol") {
    command.action = Action::protocol;
  } else if (word == "release") {
    if (arguments.size() < 2) return failure("release: the token identifier is missing");
    command.action = Action::release;
    command.tokenId = arguments[1];
    expected = 2;
  } else {
    return failure("unknown command " + quoted(word));
  }
  if (arguments.size() > expected) {
    return failure(word + ": unexpected argument " + quoted(arguments[expected]));
  }
  return success(command);
}

bool changesState(Action action) { return action == Action::set || action == Action::release; }

}  // namespace vornctl
