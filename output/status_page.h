// The HTML status page: the server's information, the number of tokens in use and
// remaining, and a table of the leases. It reloads itself every 60 seconds.
// Every text a client sent (token identifier, computer, address, login, application
// version) is HTML-escaped, so that no client can put markup or script into the
// operator's browser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "state/lease_list.h"
#include "state/token_lease.h"

class Data;

// The whole page, listing `leases` in their order. The caller holds the table still
// and has purged the run-out leases. `notSavedSince`, when set, is the second since
// which no save has worked; the page then says so under the counts. A server of a
// pool shared with other servers names `sharedPool`, and `staleSince`, when set, is the
// second since which the pool could not be reached: the page then shows the pool as it
// was last seen, and says since when.
std::string buildStatusPage(const Data& data, const vorn::LeaseList& leases,
                            std::optional<std::int64_t> notSavedSince = std::nullopt,
                            const std::string& sharedPool = "",
                            std::optional<std::int64_t> staleSince = std::nullopt);

// The six cells of a lease's table row: the token identifier (its first 8 bytes),
// computer, IP address, login, application version and expiry time.
std::string formatLeaseRow(const vorn::TokenLease& lease);
