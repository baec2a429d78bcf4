// What the administrator's channel serves. A request is one JSON object on one line,
// its answer one JSON object on one line:
//   {"command": "status"}     running since, pool, leases in use, the last save
//   {"command": "show"}       the status, and the state (admin/state_view.h)
//   {"command": "release", "token": "A1B2C3D4"}
//                             ends every lease of the identifier at once
//   {"command": "set", "setting": "pool", "value": "12"}
//                             a setting (admin/setting_change.h), saved
//   {"command": "metrics"}    the metrics in the Prometheus text format, as "text"
//   {"command": "policy-show"}
//                             the seat policy in force, as "policy" (admin/policy_view.h)
//   {"command": "policy-load", "text": "GROUP design ann bob\n..."}
//                             checks, stores and applies a seat policy (admin/policy_load.h)
// Every answer holds "ok": true, or "ok": false with "error", a line for the
// administrator; a request that is not JSON, not an object, of an unknown command or
// with a missing or invalid value gets such an error and changes nothing.
//
// Threads: the channel answers one request at a time; the token table guards itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class Data;

namespace vorn {

class TokenTable;

struct AdminContext {
  Data& data;
  TokenTable& table;
  // The metrics, in the Prometheus text format.
  std::function<std::string()> metricsText;
  // Where the server listens now (the stored port and address may name the next start's).
  std::int32_t listeningPort = 0;
  std::string listeningAddress;
};

// The answer to the request `line` from `peer` (as the channel names it, for the log).
std::string answerAdminRequest(const std::string& line, AdminContext& context,
                               const std::string& peer);

// The answer to a request that is too long to be read: it is not looked at.
std::string oversizedRequestAnswer(std::size_t limit);

}  // namespace vorn
