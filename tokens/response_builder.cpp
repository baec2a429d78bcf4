/*
 * Dispatches a parsed request by its kind to the status page, the renewal, the grant or a plain
 * acknowledgement, logging each handled kind. A grant reads the version gate and the date value
 * under data.lock, releases the lock, builds the lease, then lets acquireToken take the lock again
 * for the table change. The recursive mutex lets statusPage purge and render under one hold.
 */
#include "tokens/response_builder.h"

#include <cstdint>
#include <mutex>

#include "app/fixed_texts.h"
#include "output/log.h"
#include "output/status_page.h"
#include "platform/clock.h"
#include "state/data.h"
#include "state/profile.h"
#include "tokens/token_lease.h"

namespace {

std::string statusPage(Data& data) {
  std::lock_guard<std::recursive_mutex> guard(data.lock);
  // Purging first keeps expired leases off the page.
  data.purgeExpired();
  return buildStatusPage(data);
}

std::string grantToken(const TokenRequest& request, Data& data) {
  std::int64_t dateValue = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(data.lock);
    // The gate comes first: a refused client changes nothing, not even by a purge.
    if (!data.requiredAppVersion.empty() && request.appVersion != data.requiredAppVersion) {
      return refusalText;
    }
    dateValue = data.dateValue;
  }
  const std::uint8_t hours = profile().leaseHours();
  const std::uint8_t type = profile().tokenType();
  // With a two-hour profile, expiresAt is the current time plus 7200 seconds.
  const std::int64_t expiresAt =
      platform::currentTime() + static_cast<std::int64_t>(hours) * 3600;
  const std::int64_t issuedAt = platform::currentTime();
  const TokenLease lease(type, hours, dateValue, request.tokenId, request.login, request.ip,
                         issuedAt, expiresAt, request.computer, request.appVersion);
  std::string encoded;
  return data.acquireToken(lease, encoded) ? encoded : noTokenText;
}

}  // namespace

std::string buildResponse(const TokenRequest& request, Data& data) {
  switch (request.kind) {
    case statusPageKind:
      sharedLog.info("Status page requested");
      return statusPage(data);
    case renewalKind:
      sharedLog.info("Lease renewal received");
      // The reply is the same whether or not a lease was extended.
      data.renewLease(request.payload);
      return ackText;
    case grantKind:
      sharedLog.info("Token requested");
      return grantToken(request, data);
    case probeKind:
      sharedLog.info("Probe received");
      return ackText;
    // Unrecognised paths get no reply and no log line.
    case unrecognisedPathKind:
      return "";
    case unsupportedKind:
      sharedLog.warn("Unsupported protocol version or request method: %s",
                     request.payload.c_str());
      return "";
    default:
      sharedLog.warn("Unrecognised request kind: %s", request.payload.c_str());
      return "";
  }
}
