/*
 * Answers the administrator's requests: one line is parsed as a JSON object, dispatched on its
 * "command" to a handler, and the handler's JSON answer is serialised as one line ending in a
 * newline. Handlers read the running state through the token table's read callback and copy what
 * they need before building their answer. Settings changes take one of two paths: the settings
 * record is changed directly through the data, and anything else is changed through the token
 * table. Errors from etcd thrown by any handler are turned into an answer with "ok": false rather
 * than ending the caller.
 */
#include "admin/admin_requests.h"

#include <nlohmann/json.hpp>

#include "admin/policy_load.h"
#include "admin/policy_view.h"
#include "admin/setting_change.h"
#include "admin/state_view.h"
#include "cluster/etcd_transport.h"
#include "cluster/shared_pool.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "tokens/token_table.h"

namespace vorn {
namespace {

using nlohmann::json;

// Every refusal has this shape, so a client checks "ok" first and shows "error" as it stands.
json failure(const std::string& error) { return {{"ok", false}, {"error", error}}; }

// Zero stands for "never", so it becomes JSON null; any other count of seconds is kept, e.g. 1700
// stays 1700.
json optionalTime(std::int64_t seconds) { return seconds == 0 ? json(nullptr) : json(seconds); }

// The running server's own facts, beside the state.
json serverFacts(const AdminContext& context, std::size_t inUse, std::int32_t pool) {
  // Save statistics and the failing-since time are read before the JSON is built; the optional is
  // empty while saving works, which gives null below.
  const CommitStatistics saves = context.table.statistics();
  const std::optional<std::int64_t> failing = context.table.savingFailedSince();
  json facts = {{"running", true},
                {"since", context.data.startTime},
                {"pool", pool},
                {"inUse", inUse},
                {"lastSaved", optionalTime(saves.lastSavedAt)},
                {"savingFailedSince", failing ? json(*failing) : json(nullptr)},
                {"listeningPort", context.listeningPort},
                {"listeningAddress", context.listeningAddress},
                {"record", context.data.store().location(context.data.storeName,
                                                         platform::RecordKind::state)},
                {"settingsRecord", context.data.store().location(context.data.storeName,
                                                                 platform::RecordKind::settings)}};
  // A server of a shared pool: whether etcd answers, and whether its clock agrees with
  // etcd's closely enough for it to serve changes.
  if (const cluster::SharedPool* shared = context.table.sharedPool()) {
    // A server without a shared pool gets no "sharedPool" member at all, rather than one with
    // empty values.
    const cluster::PoolStatistics figures = shared->statistics();
    const std::optional<std::int64_t> stale = shared->staleSince();
    facts["sharedPool"] = {{"name", shared->poolName()},
                           {"staleSince", stale ? json(*stale) : json(nullptr)},
                           {"clockSkewSeconds", figures.clockSkewSeconds},
                           {"clockTrusted", shared->clockTrusted()},
                           {"clockToleranceSeconds", cluster::clockTolerance},
                           {"clockDisagreements", figures.clockDisagreements},
                           {"watchRestarts", figures.watchRestarts}};
  }
  // The record read at the start was damaged; the start's save kept its bytes.
  if (!context.data.recordDamage().empty()) {
    // Both members appear only when damage was recorded; an empty damage text leaves them out.
    facts["recordDamage"] = context.data.recordDamage();
    facts["damagedRecordCopy"] = context.data.damagedRecordCopy();
  }
  return facts;
}

// The lease count and the pool are copied inside the read callback, so both come from the same
// moment; the facts are built after the table is let go.
json status(AdminContext& context) {
  std::size_t inUse = 0;
  std::int32_t pool = 0;
  context.table.read(true, [&](const LeaseList& leases) {
    inUse = leases.size();
    pool = context.data.tokenCount;
  });
  json answer = serverFacts(context, inUse, pool);
  answer["ok"] = true;
  return answer;
}

// The server part takes "inUse" and "pool" back out of the built state, so both halves of the
// answer give the same counts.
json show(AdminContext& context) {
  // Only copies are made while the table is held; the answer, which for a large table
  // takes longer, is built after.
  json state;
  std::vector<TokenLease> leases;
  context.table.read(true, [&](const LeaseList& held) {
    state = settingsView(context.data);
    leases = held.toVector();
  });
  // The current time is taken outside the table's hold and is used for every lease alike.
  addLeases(state, leases, platform::currentTime());
  return {{"ok", true},
          {"server", serverFacts(context, state["inUse"].get<std::size_t>(),
                                 state["pool"].get<std::int32_t>())},
          {"state", state}};
}

// A string member of the request, or nothing with `error` set.
bool textMember(const json& request, const char* name, std::string& value, json& error) {
  // A member of another type, e.g. "value": 12, is refused here rather than converted, so the
  // caller sees the same error as for a missing member.
  const auto found = request.find(name);
  if (found == request.end() || !found->is_string()) {
    error = failure(std::string("the request needs \"") + name + "\" as a string");
    return false;
  }
  value = found->get<std::string>();
  return true;
}

// Ends every lease of the token and answers how many there were; an unknown token gets "ok": true
// with "released": 0.
json release(AdminContext& context, const json& request, const std::string& peer) {
  std::string token;
  json error;
  if (!textMember(request, "token", token, error)) return error;
  const std::size_t released = context.table.release(token);
  if (released > 0) {
    sharedLog.info("Token %s released by the administrator (%s)", token.c_str(), peer.c_str());
  }
  // "saved" is true only if the table has no save failure pending once the release is done.
  return {{"ok", true}, {"released", released}, {"saved", !context.table.savingFailedSince()}};
}

json set(AdminContext& context, const json& request, const std::string& peer) {
  std::string name;
  std::string value;
  json error;
  // Short-circuit: when "setting" is missing, the error names it and "value" is not looked at.
  if (!textMember(request, "setting", name, error) || !textMember(request, "value", value, error)) {
    return error;
  }
  // The name and the text are checked before anything changes, so an invalid request leaves the
  // state and the record as they were.
  const CheckedSetting checked = checkSetting(name, value);
  if (!checked.valid) return failure(checked.error);
  const SettingChange& change = checked.change;
  bool saved = false;
  if (isInSettingsRecord(change.setting)) {
    // Only this channel changes the settings record while the server runs, one
    // request at a time.
    if (!context.data.settings.isWritable()) {
      // The record is left untouched rather than rewritten in a format this server does not know.
      return failure("the settings record is of a newer format, which this server does not change");
    }
    applySetting(context.data, change);
    saved = context.data.saveSettings();
  } else {
    // Other settings are applied inside the table's own change call, which holds the table and
    // reports whether the save worked.
    saved = context.table.changeSettings([&](Data& data) { applySetting(data, change); });
  }
  sharedLog.info("Setting %s changed by the administrator (%s)", name.c_str(), peer.c_str());
  // The policy is taken after the change, so "inUse" and "reserved" describe the table as it now
  // is.
  const PolicyInForce policy = context.table.policyInForce();
  const std::uint64_t reserved = policy.rules->policy().reservedTokens();
  // Only a pool change is compared: e.g. 5 reserved tokens and a new pool of 3 log the warning,
  // but the change still stands.
  if (change.setting == Setting::pool && reserved > static_cast<std::uint64_t>(change.number)) {
    sharedLog.warn("The seat policy reserves %llu tokens, more than the pool of %lld: its "
                   "reservations are honoured in file order until the pool is used up.",
                   static_cast<unsigned long long>(reserved), static_cast<long long>(change.number));
  }
  return {{"ok", true},
          {"message", describeChange(change)},
          {"saved", saved},
          {"nextStart", appliesAtNextStart(change.setting)},
          {"inUse", policy.leasesOut},
          {"reserved", reserved}};
}

// Expired leases are purged before the policy in force is taken, so the view reflects the table
// after that purge.
json policyShow(AdminContext& context) {
  context.table.purgeExpired();
  return {{"ok", true}, {"policy", policyView(context.table.policyInForce())}};
}

json answer(const std::string& line, AdminContext& context, const std::string& peer) {
  // Parsing without exceptions gives a discarded value for bad text, so malformed input is
  // answered, not thrown.
  const json request = json::parse(line, nullptr, false);
  if (request.is_discarded()) return failure("the request is not JSON");
  if (!request.is_object()) return failure("the request is not a JSON object");
  std::string command;
  json error;
  if (!textMember(request, "command", command, error)) return error;
  if (command == "status") return status(context);
  if (command == "show") return show(context);
  if (command == "release") return release(context, request, peer);
  if (command == "set") return set(context, request, peer);
  if (command == "metrics") return {{"ok", true}, {"text", context.metricsText()}};
  if (command == "policy-show") return policyShow(context);
  // The policy text is checked here so that loadPolicy always gets a string.
  if (command == "policy-load") {
    std::string text;
    if (!textMember(request, "text", text, error)) return error;
    return loadPolicy(context, text, peer);
  }
  // The error lists every command so that the administrator can correct the request.
  return failure("unknown command \"" + command +
                 "\" (the commands are status, show, release, set, metrics, policy-show and "
                 "policy-load)");
}

}  // namespace

// Only the two etcd errors are caught here; any other exception reaches the caller.
std::string answerAdminRequest(const std::string& line, AdminContext& context,
                               const std::string& peer) {
  try {
    return jsonLine(answer(line, context, peer)) + "\n";
  } catch (const cluster::StoreUnreachable& e) {
    // A release or a change of a shared pool's settings while etcd does not answer
    // ends here, not with the server.
    return jsonLine(failure(std::string("the shared pool cannot be reached in etcd (") +
                            e.what() + "); the change may not have been made")) + "\n";
  } catch (const cluster::StoreRefused& e) {
    // The refusal's own text is passed on, so the administrator sees why etcd turned the change
    // down.
    return jsonLine(failure(std::string("etcd refused the change: ") + e.what())) + "\n";
  }
}

// The limit is named in the answer so that the client can tell how long a request may be.
std::string oversizedRequestAnswer(std::size_t limit) {
  return jsonLine(failure("the request is longer than " + std::to_string(limit) +
                          " bytes; nothing was read")) + "\n";
}

}  // namespace vorn
