#include "admin/policy_load.h"

#include "log/log.h"
#include "platform/record_store.h"
#include "policy/policy_parser.h"
#include "policy/pool_check.h"
#include "state/data.h"
#include "state/policy_record.h"
#include "tokens/token_table.h"

namespace vorn {
namespace {

using nlohmann::json;

json failure(const std::string& error) { return {{"ok", false}, {"error", error}}; }

}  // namespace

json loadPolicy(AdminContext& context, const std::string& text, const std::string& peer) {
  if (context.table.sharedPool() != nullptr) {
    return failure("a shared pool keeps no seat policy yet: its rules would have to hold across "
                   "its servers; nothing changed");
  }
  if (text.size() > policy::maxPolicyBytes) {
    return failure("the policy is longer than " + std::to_string(policy::maxPolicyBytes) +
                   " bytes; nothing changed");
  }
  policy::ParsedPolicy parsed = policy::parsePolicy(text);
  std::int32_t pool = 0;
  context.table.read(false, [&](const LeaseList&) { pool = context.data.tokenCount; });
  std::vector<policy::PolicyError> faults = parsed.errors;
  if (faults.empty()) faults = policy::checkAgainstPool(parsed.policy, pool);
  if (!faults.empty()) {
    json listed = json::array();
    for (const policy::PolicyError& fault : faults) {
      listed.push_back({{"line", fault.line}, {"column", fault.column}, {"message", fault.message}});
    }
    json answer = failure("the policy has " + std::to_string(faults.size()) +
                          (faults.size() == 1 ? " fault" : " faults") + "; nothing changed");
    answer["faults"] = std::move(listed);
    return answer;
  }
  // Made before anything is stored, so that what follows cannot fail half-way.
  auto rules = std::make_shared<const policy::SeatRules>(std::move(parsed.policy), text);
  platform::RecordStore& store = context.data.store();
  if (!storePolicy(store, context.data.storeName, text)) {
    return failure("the policy cannot be saved (" + store.lastError() +
                   "); the policy in force is unchanged");
  }
  context.table.applyPolicy(rules);
  sharedLog.info("Seat policy loaded by the administrator (%s): %zu rules, %zu groups.", peer.c_str(),
                 rules->policy().rules.size(), rules->policy().groups.size());
  return {{"ok", true}, {"pool", pool}};
}

}  // namespace vorn
