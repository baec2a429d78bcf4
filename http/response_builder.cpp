#include "http/response_builder.h"

#include <cstdint>

#include "log/log.h"
#include "output/status_page.h"
#include "platform/clock.h"
#include "state/data.h"
#include "state/profile.h"
#include "state/token_lease.h"
#include "tokens/token_table.h"

namespace {

std::string statusPage(const Data& data, vorn::TokenTable& table) {
  const std::optional<std::int64_t> notSavedSince = table.savingFailedSince();
  const vorn::cluster::SharedPool* shared = table.sharedPool();
  const std::string sharedPool = shared != nullptr ? shared->poolName() : "";
  const std::optional<std::int64_t> staleSince =
      shared != nullptr ? shared->staleSince() : std::nullopt;
  std::string page;
  table.read(true, [&](const vorn::LeaseList& leases) {
    page = buildStatusPage(data, leases, notSavedSince, sharedPool, staleSince);
  });
  return page;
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
