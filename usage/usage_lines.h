// The lines of the usage log (docs/usage-log.md): one JSON object per line, its members
// in a fixed order ("time" and "event" first), texts that came from clients escaped as
// JSON so that none can end a line or add a member, and bytes that are not UTF-8 shown
// as U+FFFD. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/token_lease.h"
#include "state/lease_events.h"

namespace vorn::usage {

// The leases held at a moment: "start" when the server starts, "leases" at the head of
// a new file.
std::string heldLine(const char* event, std::int64_t at, std::int32_t pool,
                     const std::vector<TokenLease>& leases);
std::string stopLine(std::int64_t at);
std::string poolLine(std::int64_t at, std::int32_t pool);
// "grant", or "regrant" when the lease replaced one of its identifier.
std::string grantLine(const TokenLease& lease, bool replacing);
std::string endLine(const TokenLease& lease, LeaseEnd how, std::int64_t at);
// `count` refusals of one client for one reason, the first at `first`, the last at
// `last`; a seat policy's refusals name the refusing rule, `rule` ("rule" is left out
// when it is empty).
std::string refusalLine(const TokenLease& request, RefusalReason reason, const std::string& rule,
                        std::uint64_t count, std::int64_t first, std::int64_t last);
// `count` refusals for one reason (and rule) of the clients past the number folded one
// by one in a minute: no client's facts, and "otherClients": true.
std::string otherClientsRefusalLine(RefusalReason reason, const std::string& rule,
                                    std::uint64_t count, std::int64_t first, std::int64_t last);

// An administrator's action through the web administration: "admin", with `by` (the
// account), `from` (its address), `action` and `detail`.
std::string adminLine(std::int64_t at, const std::string& by, const std::string& from,
                      const std::string& action, const std::string& detail);

}  // namespace vorn::usage
