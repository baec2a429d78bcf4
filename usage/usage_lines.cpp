#include "usage/usage_lines.h"

#include <nlohmann/json.hpp>

#include "state/date_text.h"

namespace vorn::usage {
namespace {

using Line = nlohmann::ordered_json;

std::string text(const Line& line) {
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Line begin(std::int64_t at, const char* event) {
  Line line;
  line["time"] = formatIsoTime(at);
  line["event"] = event;
  return line;
}

void addClient(Line& line, const TokenLease& lease) {
  line["token"] = lease.tokenId;
  line["login"] = lease.login;
  line["computer"] = lease.computer;
  line["appVersion"] = lease.appVersion;
  line["ip"] = lease.ip;
}

void addLease(Line& line, const TokenLease& lease) {
  addClient(line, lease);
  line["granted"] = formatIsoTime(lease.issuedAt);
}

const char* endName(LeaseEnd how) {
  switch (how) {
    case LeaseEnd::returned: return "returned";
    case LeaseEnd::released: return "released";
    case LeaseEnd::expired: return "expired";
    case LeaseEnd::replaced: return "replaced";
  }
  return "ended";
}

const char* reasonName(RefusalReason reason) {
  switch (reason) {
    case RefusalReason::poolFull: return "pool_full";
    case RefusalReason::appVersion: return "app_version";
    case RefusalReason::policy: return "policy";
  }
  return "other";
}

Line refusalOf(RefusalReason reason, const std::string& rule, std::uint64_t count,
               std::int64_t first, std::int64_t last) {
  Line line = begin(first, "refusal");
  line["reason"] = reasonName(reason);
  if (!rule.empty()) line["rule"] = rule;
  line["count"] = count;
  line["first"] = formatIsoTime(first);
  line["last"] = formatIsoTime(last);
  return line;
}

}  // namespace

std::string heldLine(const char* event, std::int64_t at, std::int32_t pool,
                     const std::vector<TokenLease>& leases) {
  Line line = begin(at, event);
  line["pool"] = pool;
  Line held = Line::array();
  for (const TokenLease& lease : leases) {
    Line one;
    addLease(one, lease);
    one["expires"] = formatIsoTime(lease.expiresAt);
    held.push_back(std::move(one));
  }
  line["leases"] = std::move(held);
  return text(line);
}

std::string stopLine(std::int64_t at) { return text(begin(at, "stop")); }

std::string adminLine(std::int64_t at, const std::string& by, const std::string& from,
                      const std::string& action, const std::string& detail) {
  Line line = begin(at, "admin");
  line["by"] = by;
  line["from"] = from;
  line["action"] = action;
  line["detail"] = detail;
  return text(line);
}

std::string poolLine(std::int64_t at, std::int32_t pool) {
  Line line = begin(at, "pool");
  line["pool"] = pool;
  return text(line);
}

std::string grantLine(const TokenLease& lease, bool replacing) {
  Line line = begin(lease.issuedAt, replacing ? "regrant" : "grant");
  addLease(line, lease);
  return text(line);
}

std::string endLine(const TokenLease& lease, LeaseEnd how, std::int64_t at) {
  Line line = begin(at, "end");
  line["how"] = endName(how);
  addLease(line, lease);
  return text(line);
}

std::string refusalLine(const TokenLease& request, RefusalReason reason, const std::string& rule,
                        std::uint64_t count, std::int64_t first, std::int64_t last) {
  Line line = refusalOf(reason, rule, count, first, last);
  addClient(line, request);
  return text(line);
}

std::string otherClientsRefusalLine(RefusalReason reason, const std::string& rule,
                                    std::uint64_t count, std::int64_t first, std::int64_t last) {
  Line line = refusalOf(reason, rule, count, first, last);
  line["otherClients"] = true;
  return text(line);
}

}  // namespace vorn::usage
