#include "http/response_builder.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include "cluster/shared_pool.h"
#include "http/counting_gate.h"
#include "log/log.h"
#include "output/status_page.h"
#include "platform/clock.h"
#include "state/data.h"
#include "state/profile.h"
#include "state/token_lease.h"
#include "tokens/token_table.h"

namespace {

// How many status pages are made at once, and how long a request waits for its turn.
// Each page of a large pool takes memory in proportion to it while it is made (the
// copy of the leases and the page) and a processor for the time it takes, so a few
// browsers or scripts asking in a loop may not multiply either by the number of
// request threads; one at a time also made more pages in all, and grants faster, than
// two at once on two processors. A request that finds no turn within the wait gets no
// answer, as any request the server cannot serve.
constexpr std::size_t pagesAtOnce = 1;
constexpr std::chrono::seconds pageTurnWait(5);

vorn::CountingGate& statusPageGate() {
  static vorn::CountingGate gate(pagesAtOnce);
  return gate;
}

std::string statusPage(const Data& data, vorn::TokenTable& table) {
  const vorn::CountingGate::Place place(statusPageGate(), pageTurnWait);
  if (!place.admitted()) return "";
  const std::optional<std::int64_t> notSavedSince = table.savingFailedSince();
  const vorn::cluster::SharedPool* shared = table.sharedPool();
  const std::string sharedPool = shared != nullptr ? shared->poolName() : "";
  const std::optional<std::int64_t> staleSince =
      shared != nullptr ? shared->staleSince() : std::nullopt;
  // Only the copy is made with the table held; grants and renewals wait for that alone,
  // not for the formatting of every row.
  std::string head;
  std::vector<vorn::TokenLease> leases;
  table.read(true, [&](const vorn::LeaseList& held) {
    leases = held.toVector();
    head = statusPageHead(data, leases.size(), notSavedSince, sharedPool, staleSince);
  });
  return buildStatusPage(std::move(head), leases);
}

std::string grantToken(const vorn::TokenRequest& request, vorn::TokenTable& table) {
  // The operator may change them at any moment: one copy serves the whole grant.
  const vorn::GrantTerms terms = table.grantTerms();
  const std::uint8_t hours = vorn::profile().leaseHours();
  const std::uint8_t type = vorn::profile().tokenType();
  const std::int64_t expiresAt =
      platform::currentTime() + static_cast<std::int64_t>(hours) * 3600;
  const std::int64_t issuedAt = platform::currentTime();
  const vorn::TokenLease lease(type, hours, terms.dateValue, request.tokenId, request.login,
                               request.ip, issuedAt, expiresAt, request.computer,
                               request.appVersion);
  // The gate comes first: a refused client changes nothing, not even by a purge; only
  // the usage history learns of it.
  if (!terms.requiredAppVersion.empty() && request.appVersion != terms.requiredAppVersion) {
    table.refusedForVersion(lease);
    return refusalText;
  }
  std::string encoded;
  return table.acquireToken(lease, encoded) ? encoded : noTokenText;
}

}  // namespace

std::string buildResponse(const vorn::TokenRequest& request, const Data& data,
                          vorn::TokenTable& table) {
  switch (request.kind) {
    case vorn::statusPageKind:
      sharedLog.request(vorn::RequestNotice::statusPage);
      return statusPage(data, table);
    case vorn::renewalKind:
      sharedLog.request(vorn::RequestNotice::renewal);
      // The reply is the same whether or not a lease was extended.
      table.renewLease(request.payload);
      return ackText;
    case vorn::grantKind:
      sharedLog.request(vorn::RequestNotice::grant);
      return grantToken(request, table);
    case vorn::probeKind:
      sharedLog.request(vorn::RequestNotice::probe);
      return ackText;
    case vorn::returnKind:
      sharedLog.request(vorn::RequestNotice::tokenReturn);
      // Acknowledged like a renewal, whether or not a lease ended: the client is done
      // with the token either way.
      table.returnLease(request.payload);
      return ackText;
    case vorn::unrecognisedPathKind:
      return "";
    case vorn::unsupportedKind:
      sharedLog.request(vorn::RequestNotice::unsupported, request.payload);
      return "";
    default:
      sharedLog.warn("Unrecognised request kind: %s", request.payload.c_str());
      return "";
  }
}
