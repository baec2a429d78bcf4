/*
 * Turns the words after vornctl into a checked Command or into one error line. parseCommandLine
 * dispatches on the first word: set, report and admin-user have their own parsers, and the rest
 * are read inline against an expected word count, so any extra word is named as unexpected. Every
 * result is built through failure or success, so valid is true exactly when a command was filled.
 * Settings are checked by vorn::checkSetting, so a set command that comes out valid already
 * carries its parsed change.
 */
#include "tools/vornctl/command_line.h"

#include <algorithm>

namespace vornctl {

using namespace vorn::report;
namespace {

// valid stays false and command stays default. Only error carries meaning.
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

// `set store etcd URLS --pool NAME [options]` carries many words; the check takes them
// as one value, the words joined by line ends.
std::vector<std::string> withStoreValueJoined(const std::vector<std::string>& arguments) {
  // Needs set, store, etcd and at least one more word; otherwise the arguments pass unchanged, so
  // set store local keeps its three words. Example: set store etcd URL --pool p becomes set, store
  // and storeValueOf of etcd, URL, --pool, p.
  if (arguments.size() < 4 || arguments[1] != "store" || arguments[2] != "etcd") return arguments;
  const std::vector<std::string> words(arguments.begin() + 2, arguments.end());
  return {arguments[0], arguments[1], vorn::cluster::storeValueOf(words)};
}

ParsedCommandLine parseSet(const std::vector<std::string>& given) {
  const std::vector<std::string> arguments = withStoreValueJoined(given);
  if (arguments.size() < 2) {
    return failure(std::string("set: which setting? (") + vorn::settingNamesText + ")");
  }
  const std::string& setting = arguments[1];
  // With only set and a name, the name is checked with an empty value first, so that a misspelt
  // setting is reported as unknown.
  if (arguments.size() < 3) {
    // An unknown name is named as such before a missing value.
    const vorn::CheckedSetting named = vorn::checkSetting(setting, "");
    // rfind from position 0 tests whether the error begins with "set: unknown". Any other
    // complaint about the empty value is replaced by the missing-value message.
    if (!named.valid && named.error.rfind("set: unknown", 0) == 0) return failure(named.error);
    return failure("set " + setting + ": the new value is missing");
  }
  // After the store words are joined, a fourth word means a value with blanks that was not quoted.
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
  // The store value is parsed again only to pull out its password source; its error text is not
  // used. etcdPassword stays empty when no etcd choice results.
  if (command.change.setting == vorn::Setting::store) {
    std::optional<vorn::cluster::SharedStoreChoice> choice;
    vorn::cluster::PasswordSource password;
    std::string error;
    vorn::cluster::parseStoreValue(command.value, choice, password, error);
    if (choice) command.etcdPassword = password;
  }
  return success(command);
}

// One value of a report option, read into `options`; an error, or "" when it is good.
std::string readReportValue(const std::string& option, const std::string& value,
                            ReportOptions& options) {
  const std::string prefix = "report " + option + ": ";
  // --since and --until each keep an optional moment. The conditional expression picks which
  // member is assigned.
  if (option == "--since" || option == "--until") {
    const std::optional<TypedMoment> moment = parseTypedMoment(value);
    if (!moment) {
      return prefix + quoted(value) +
             " is not a date or a date and time (YYYY-MM-DD, YYYY-MM-DDTHH:MM or "
             "YYYY-MM-DDTHH:MM:SS)";
    }
    (option == "--since" ? options.since : options.until) = moment;
  } else if (option == "--every") {
    if (value != "hour" && value != "day") return prefix + "hour or day, not " + quoted(value);
    options.every = value == "hour" ? ReportEvery::hour : ReportEvery::day;
  } else if (option == "--by") {
    if (value == "login") {
      options.by = ReportBy::login;
    } else if (value == "computer") {
      options.by = ReportBy::computer;
    } else if (value == "token") {
      options.by = ReportBy::token;
    } else {
      return prefix + "login, computer or token, not " + quoted(value);
    }
  } else if (option == "--log") {
    if (value.empty()) return prefix + "the path is empty";
    options.logPaths.push_back(value);
  } else {
    // Only --html reaches this branch, because parseReport passes no other value-taking option
    // here.
    if (value.empty()) return prefix + "the file name is empty";
    options.htmlPath = value;
  }
  return "";
}

ParsedCommandLine parseReport(const std::vector<std::string>& arguments) {
  Command command;
  command.action = Action::report;
  ReportOptions& options = command.report;
  std::vector<std::string> given;
  // Starts at 1 to skip the word report. i is advanced again below when an option takes its value.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    // --html is both a form and a value-taking option, so it sets the form and then reads the file
    // name.
    const bool isForm = option == "--csv" || option == "--json" || option == "--html";
    const bool takesValue = option == "--since" || option == "--until" || option == "--every" ||
                            option == "--by" || option == "--html" || option == "--log";
    // --utc is the only accepted option that is neither a form nor takes a value.
    if (!isForm && !takesValue && option != "--utc") {
      return failure("report: unknown option " + quoted(option));
    }
    // Each --log adds a log; every other option says one thing once.
    if (option != "--log" && std::find(given.begin(), given.end(), option) != given.end()) {
      return failure("report: " + option + " is given twice");
    }
    given.push_back(option);
    if (isForm) {
      // The form starts as text. A second, different form option is refused here; for example
      // --csv --json fails here, while --csv --csv already failed at the twice check.
      if (options.form != ReportForm::text) {
        return failure("report: one form only: --csv, --json or --html");
      }
      options.form = option == "--csv"    ? ReportForm::csv
                     : option == "--json" ? ReportForm::json
                                          : ReportForm::html;
    }
    if (option == "--utc") options.utc = true;
    if (!takesValue) continue;
    // For example, report --since as the last word fails here instead of reading past the end of
    // the arguments.
    if (i + 1 >= arguments.size()) return failure("report " + option + ": the value is missing");
    // ++i consumes the value, so the loop goes on with the word after it.
    const std::string error = readReportValue(option, arguments[++i], options);
    if (!error.empty()) return failure(error);
  }
  return success(command);
}

ParsedCommandLine parseAdminUser(const std::vector<std::string>& arguments) {
  constexpr char commands[] =
      "add NAME --role ROLE, passwd NAME, role NAME ROLE, remove NAME or list";
  if (arguments.size() < 2) {
    return failure(std::string("admin-user: what to do? (") + commands + ")");
  }
  const std::string& what = arguments[1];
  Command command;
  command.action = Action::adminUser;
  AdminUserCommand& adminUser = command.adminUser;
  // expected is the whole word count with admin-user included: 2 for list, 3 for passwd and
  // remove, 4 for role, and 5 for add NAME --role ROLE.
  std::size_t expected = 3;
  if (what == "list") {
    adminUser.what = AdminUserCommand::What::list;
    expected = 2;
  } else if (what == "add" || what == "passwd" || what == "role" || what == "remove") {
    if (arguments.size() < 3) {
      return failure("admin-user " + what + ": the account's name is missing");
    }
    adminUser.name = arguments[2];
    if (what == "add") {
      adminUser.what = AdminUserCommand::What::add;
      // --role must come directly after the name, so admin-user add ann viewer fails here.
      if (arguments.size() < 4 || arguments[3] != "--role") {
        return failure("admin-user add: --role viewer, operator or admin is missing");
      }
      if (arguments.size() < 5) return failure("admin-user add --role: the role is missing");
      adminUser.role = arguments[4];
      expected = 5;
    } else if (what == "role") {
      adminUser.what = AdminUserCommand::What::role;
      if (arguments.size() < 4) return failure("admin-user role: the new role is missing");
      adminUser.role = arguments[3];
      expected = 4;
    } else {
      adminUser.what =
          what == "passwd" ? AdminUserCommand::What::passwd : AdminUserCommand::What::remove;
    }
  } else {
    return failure("admin-user: unknown command " + quoted(what) + " (" + commands + ")");
  }
  // The first surplus word is named: admin-user remove ann bob names "bob".
  if (arguments.size() > expected) {
    return failure("admin-user " + what + ": unexpected argument " + quoted(arguments[expected]));
  }
  return success(command);
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return failure("no command given");
  const std::string& word = arguments[0];
  if (word == "set") return parseSet(arguments);
  if (word == "report") return parseReport(arguments);
  if (word == "admin-user") return parseAdminUser(arguments);

  Command command;
  // expected counts the command word itself, and each branch raises it by the words it consumes.
  std::size_t expected = 1;
  if (word == "help" || word == "--help" || word == "-h") {
    command.action = Action::help;
  } else if (word == "show") {
    command.action = Action::show;
    // Only --json is taken after show. Any other second word falls to the unexpected-argument
    // check below.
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
  } else if (word == "migrate") {
    command.action = Action::migrate;
  } else if (word == "uninstall") {
    command.action = Action::uninstall;
  } else if (word == "policy") {
    constexpr char policyCommands[] = "check FILE, load FILE or show";
    if (arguments.size() < 2) return failure(std::string("policy: what to do? (") + policyCommands + ")");
    const std::string& what = arguments[1];
    if (what == "show") {
      command.action = Action::policyShow;
      expected = 2;
    } else if (what == "check" || what == "load") {
      if (arguments.size() < 3) return failure("policy " + what + ": the policy's file is missing");
      command.action = what == "check" ? Action::policyCheck : Action::policyLoad;
      command.policyFile = arguments[2];
      expected = 3;
    } else {
      return failure("policy: unknown command " + quoted(what) + " (" + policyCommands + ")");
    }
  } else if (word == "release") {
    // release needs exactly one token identifier; a third word is refused as unexpected.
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

// Only these five actions count as changing the state; report and adminUser are not among them.
bool changesState(Action action) {
  return action == Action::set || action == Action::release || action == Action::migrate ||
         action == Action::policyLoad || action == Action::uninstall;
}

}  // namespace vornctl
