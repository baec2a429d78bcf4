/*
 * Reads a seat policy file whole and keeps its text together with its parse result. Folders,
 * unreadable files and texts over the server's size limit are refused before any parsing. report()
 * takes the parse errors and, only when there are none, the faults found against the pool, then
 * prints them as path:line:column lines, or prints the summary when no fault remains. read() must
 * come first, because report, printFaults and summary all use the path and parse result it stores.
 */
#include "tools/vornctl/policy_command.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "log/visible_text.h"
#include "policy/pool_check.h"
#include "tools/vornctl/run.h"

namespace vornctl {
namespace {

// Exactly one takes the singular, so 1 gives "1 group" while 0 and 2 give "0 groups" and "2
// groups".
std::string counted(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

bool PolicyFileCheck::read(const std::string& path, std::ostream& err) {
  path_ = path;
  std::error_code ignored;
  // A folder is reported as such before any open is tried; the error code is ignored, so a path
  // that does not exist is left for the open below to report.
  if (std::filesystem::is_directory(path, ignored)) {
    err << "vornctl: cannot read the policy " << vorn::visibleText(path)
        << " (it is a folder; expected a file)\n";
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  std::string text;
  // The stream is read only when it opened; one that did not open leaves text empty and is caught
  // by the next check.
  if (file) text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (!file.is_open() || file.bad()) {
    err << "vornctl: cannot read the policy " << vorn::visibleText(path) << " ("
        << std::strerror(errno) << ")\n";
    return false;
  }
  // The limit is checked on the raw bytes, so an oversized file is never parsed.
  if (text.size() > vorn::policy::maxPolicyBytes) {
    err << "vornctl: the policy " << vorn::visibleText(path) << " is longer than "
        << vorn::policy::maxPolicyBytes << " bytes, the most a server takes\n";
    return false;
  }
  // Parse errors do not make read fail: they stay in parsed_ for report() to print.
  parsed_ = vorn::policy::parsePolicy(text);
  text_ = std::move(text);
  return true;
}

void PolicyFileCheck::printFaults(const std::vector<vorn::policy::PolicyError>& faults,
                                  std::ostream& err) const {
  // The path is made visible once and reused for every fault line.
  const std::string shownPath = vorn::visibleText(path_);
  for (const vorn::policy::PolicyError& fault : faults) {
    err << shownPath << ':' << fault.line << ':' << fault.column << ": " << fault.message << '\n';
  }
}

// E.g. 1 group, 2 rules and 2 reserved tokens with a pool of 10 give "PATH: 1 group, 2 rules;
// reservations 2 of 10 tokens".
std::string PolicyFileCheck::summary(std::int32_t poolSize) const {
  const vorn::policy::Policy& policy = parsed_.policy;
  return vorn::visibleText(path_) + ": " + counted(policy.groups.size(), "group", "groups") + ", " +
         counted(policy.rules.size(), "rule", "rules") + "; reservations " +
         std::to_string(policy.reservedTokens()) + " of " +
         counted(static_cast<std::size_t>(poolSize), "token", "tokens");
}

int PolicyFileCheck::report(std::int32_t poolSize, std::ostream& out, std::ostream& err) const {
  std::vector<vorn::policy::PolicyError> errors = parsed_.errors;
  // Reservations are only added up in a policy whose rules all could be read.
  if (errors.empty()) errors = vorn::policy::checkAgainstPool(parsed_.policy, poolSize);
  // Faults go to err and the summary goes to out only when there are none, so a failed status
  // always comes with at least one fault line.
  printFaults(errors, err);
  if (!errors.empty()) return exitFailed;
  out << summary(poolSize) << '\n';
  return exitDone;
}

}  // namespace vornctl
