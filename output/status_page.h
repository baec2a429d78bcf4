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

#include "state/token_lease.h"

class Data;

// The page is made in two steps, so that the lease table, which grows with the pool,
// is formatted from a copy of the leases with nothing held: the head reads the settings
// and is made while the token table is held still (with the copy of its leases); the
// rest is made after.

// The page's beginning, up to the lease table: the server's information and the counts
// for `inUse` leases. `notSavedSince`, when set, is the second since which no save has
// worked; the page then says so under the counts. A server of a pool shared with other
// servers names `sharedPool`, and `staleSince`, when set, is the second since which the
// pool could not be reached: the page then shows the pool as it was last seen, and says
// since when.
std::string statusPageHead(const Data& data, std::size_t inUse,
                           std::optional<std::int64_t> notSavedSince = std::nullopt,
                           const std::string& sharedPool = "",
                           std::optional<std::int64_t> staleSince = std::nullopt);

// The whole page: `head`, then the table of `leases` in their order (run-out leases
// purged by the caller), then the footer. Reads nothing shared.
std::string buildStatusPage(std::string head, const std::vector<vorn::TokenLease>& leases);

// The six cells of a lease's table row: the token identifier (its first 8 bytes),
// computer, IP address, login, application version and expiry time.
std::string formatLeaseRow(const vorn::TokenLease& lease);
