/*
 * Checks a seat policy text and, when it has no fault, makes it the policy in force, answering in
 * JSON either way. The size limit depends on whether the table has a shared pool. The text is
 * parsed, then checked against the pool size read under the table's lock. Faults are listed with
 * their line and column. A clean policy is built into SeatRules before anything is stored. A
 * shared pool hands it to etcd through the table; a local one saves the text to the record store
 * first and applies it only after the save succeeds.
 */
#include "admin/policy_load.h"

#include "cluster/etcd_transport.h"
#include "cluster/shared_pool.h"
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

// Callers that list faults add a "faults" member to this object.
json failure(const std::string& error) { return {{"ok", false}, {"error", error}}; }

}  // namespace

json loadPolicy(AdminContext& context, const std::string& text, const std::string& peer) {
  // A shared pool's policy goes to etcd in one request, which etcd limits.
  const bool shared = context.table.sharedPool() != nullptr;
  // A shared pool is limited by etcd's request size rather than the local policy limit, and the
  // message says which limit applied.
  const std::size_t longest = shared ? cluster::maxSharedPolicyBytes : policy::maxPolicyBytes;
  if (text.size() > longest) {
    return failure("the policy is longer than " + std::to_string(longest) + " bytes" +
                   (shared ? " (the most a shared pool keeps)" : "") + "; nothing changed");
  }
  policy::ParsedPolicy parsed = policy::parsePolicy(text);
  std::int32_t pool = 0;
  // The pool size is copied under the table's read so that the reservations are checked against a
  // consistent value.
  context.table.read(false, [&](const LeaseList&) { pool = context.data.tokenCount; });
  std::vector<policy::PolicyError> faults = parsed.errors;
  // The pool check runs only when parsing found no faults, so a text with a syntax fault reports
  // only the parser's faults.
  if (faults.empty()) faults = policy::checkAgainstPool(parsed.policy, pool);
  if (!faults.empty()) {
    json listed = json::array();
    for (const policy::PolicyError& fault : faults) {
      listed.push_back({{"line", fault.line}, {"column", fault.column}, {"message", fault.message}});
    }
    // For example, three faults give "the policy has 3 faults; nothing changed".
    json answer = failure("the policy has " + std::to_string(faults.size()) +
                          (faults.size() == 1 ? " fault" : " faults") + "; nothing changed");
    answer["faults"] = std::move(listed);
    return answer;
  }
  // Made before anything is stored, so that what follows cannot fail half-way.
  auto rules = std::make_shared<const policy::SeatRules>(std::move(parsed.policy), text);
  if (shared) {
    // The pool keeps it, for all its servers.
    try {
      // In a shared pool, applying the policy is also what stores it in etcd. A refusal leaves the
      // old policy, but an unconfirmed write may or may not have landed, so that message sends the
      // administrator to check.
      context.table.applyPolicy(rules);
    } catch (const cluster::StoreRefused& e) {
      return failure(std::string("etcd refused the policy (") + e.what() + "); the policy in force is unchanged");
    } catch (const cluster::StoreUnreachable& e) {
      return failure(std::string("etcd did not confirm the policy (") + e.what() +
                     "); vornctl policy show tells which policy is in force");
    }
  } else {
    platform::RecordStore& store = context.data.store();
    // The text is saved before it is applied, so a failed save leaves the policy in force
    // untouched.
    if (!storePolicy(store, context.data.storeName, text)) {
      return failure("the policy cannot be saved (" + store.lastError() +
                     "); the policy in force is unchanged");
    }
    context.table.applyPolicy(rules);
  }
  sharedLog.info("Seat policy loaded by the administrator (%s): %zu rules, %zu groups.", peer.c_str(),
                 rules->policy().rules.size(), rules->policy().groups.size());
  // "pool" is the size the reservations were checked against.
  return {{"ok", true}, {"pool", pool}};
}

}  // namespace vorn
