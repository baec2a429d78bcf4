/*
 * Turns the policy in force into the JSON object the administrator's view prints. Each rule is
 * paired by index with its current holding. Each entry gets the members that apply to its kind: a
 * count for RESERVE and MAX, "honoured" for RESERVE, and "each" and "mostOfOne" for rules not
 * counted together. The object closes with totals taken from the policy and the ledger.
 */
#include "admin/policy_view.h"

namespace vorn {
namespace {

const char* kindWord(policy::RuleKind kind) {
  switch (kind) {
    case policy::RuleKind::reserve: return "reserve";
    case policy::RuleKind::max: return "max";
    case policy::RuleKind::include: return "include";
    case policy::RuleKind::exclude: return "exclude";
  }
  // Reached only for a value outside the four kinds, which gives an empty word.
  return "";
}

}  // namespace

nlohmann::json policyView(const PolicyInForce& inForce) {
  const policy::Policy& policy = inForce.rules->policy();
  nlohmann::json rules = nlohmann::json::array();
  for (std::size_t i = 0; i < policy.rules.size(); ++i) {
    const policy::Rule& rule = policy.rules[i];
    // The holdings are read at the same index as the rules, so the two lists must line up one to
    // one.
    const policy::RuleHolding& holding = inForce.holdings[i];
    nlohmann::json entry = {{"line", rule.line}, {"rule", rule.text}, {"kind", kindWord(rule.kind)},
                            {"tokens", holding.tokens}};
    if (rule.kind == policy::RuleKind::reserve || rule.kind == policy::RuleKind::max) {
      entry["count"] = rule.count;
    }
    if (rule.kind == policy::RuleKind::reserve) entry["honoured"] = holding.honoured;
    // Only rules counted per user or per host carry "each"; any other per-user rule is labelled
    // "host" by this test.
    if (rule.counted != policy::Counted::together) {
      entry["each"] = rule.counted == policy::Counted::eachUser ? "user" : "host";
      entry["mostOfOne"] = holding.mostOfOne;
    }
    rules.push_back(std::move(entry));
  }
  return {{"text", inForce.rules->text()},
          {"groups", policy.groups.size()},
          {"reserved", policy.reservedTokens()},
          {"pool", inForce.pool},
          {"inUse", inForce.leasesOut},
          {"rules", std::move(rules)}};
}

}  // namespace vorn
