/*
 * Turns the JSON view of the policy in force into the lines vornctl prints. The output is either
 * one line saying no policy is in force or a summary line followed by one line per rule. Every
 * field is read with a default, so a missing key shows as 0 or an empty text rather than stopping
 * the output. holding() chooses the tail of each rule line from the rule's kind.
 */
#include "tools/vornctl/policy_text.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "log/visible_text.h"

namespace vornctl {
namespace {

using nlohmann::json;

// Exactly one takes the singular; any other count, 0 included, takes the plural.
std::string counted(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// What one rule holds, after its text.
std::string holding(const json& rule) {
  const std::string kind = rule.value("kind", "");
  const std::uint64_t tokens = rule.value("tokens", std::uint64_t{0});
  const std::uint64_t count = rule.value("count", std::uint64_t{0});
  if (kind == "reserve") {
    // The in-use figure is capped at honoured, which falls back to count when the view omits it;
    // e.g. tokens 3, count 4 and honoured 2 give "2 of its 4 tokens in use; the pool holds only 2
    // of them".
    const std::uint64_t honoured = rule.value("honoured", count);
    std::string text = std::to_string(std::min(tokens, honoured)) + " of its " +
                       counted(count, "token", "tokens") + " in use";
    if (honoured < count) {
      text += "; the pool holds only " + std::to_string(honoured) + " of them";
    }
    return text;
  }
  // A max rule with an each key limits each login or computer; any each value other than "user" is
  // shown as computer, and mostOfOne is the largest number any one of them holds.
  if (kind == "max" && rule.contains("each")) {
    const bool eachUser = rule.value("each", "") == "user";
    return counted(tokens, "token", "tokens") + " in all; the most one " +
           (eachUser ? "login" : "computer") + " holds: " +
           std::to_string(rule.value("mostOfOne", std::uint64_t{0})) + " of " + std::to_string(count);
  }
  // A max rule without each: e.g. tokens 2 and count 5 give "2 of at most 5".
  if (kind == "max") return std::to_string(tokens) + " of at most " + std::to_string(count);
  // Any other kind, including a missing one, is shown in the held-by-clients form.
  return counted(tokens, "token", "tokens") + " held by its clients";
}

}  // namespace

void writePolicyText(std::ostream& out, const json& view) {
  const json rules = view.value("rules", json::array());
  const std::uint64_t pool = view.value("pool", std::uint64_t{0});
  const std::uint64_t inUse = view.value("inUse", std::uint64_t{0});
  // An empty or missing rules array means no policy is in force, yet the use of the pool is still
  // shown.
  if (rules.empty()) {
    out << "No seat policy is in force: a client gets a token whenever the pool has one free ("
        << inUse << " of " << counted(pool, "token", "tokens") << " out).\n";
    return;
  }
  out << "Seat policy in force: " << counted(view.value("groups", std::uint64_t{0}), "group", "groups")
      << ", " << counted(rules.size(), "rule", "rules") << "; "
      << view.value("reserved", std::uint64_t{0}) << " of " << counted(pool, "token", "tokens")
      << " reserved; " << counted(inUse, "lease", "leases") << " out.\n";
  for (const json& rule : rules) {
    // The rule text goes through visibleText, and a missing line number shows as 0.
    out << "line " << rule.value("line", 0) << "  " << vorn::visibleText(rule.value("rule", ""))
        << ": " << holding(rule) << '\n';
  }
}

}  // namespace vornctl
