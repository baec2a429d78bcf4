// Table preparation for the benchmarks.
#include "bench/lease_table.h"

#include "bench/bench_ids.h"
#include "state/profile.h"
#include "tokens/grant_text.h"
#include "tokens/reply_encoding.h"

namespace bench {

std::vector<vorn::TokenLease> benchLeases(std::uint32_t count, std::int64_t issuedAt,
                                    std::int64_t dateValue) {
  std::vector<vorn::TokenLease> leases;
  leases.reserve(count);
  // Every lease gets the same length: it expires at issuedAt plus hours × 3600 seconds, so with 8
  // hours a lease issued at 1,000 expires at 29,800.
  const std::uint8_t hours = vorn::profile().leaseHours();
  for (std::uint32_t i = 0; i < count; ++i) {
    // Index i picks the lease's token identifier, login and computer through the leaseTokenId,
    // leaseLogin and leaseComputer functions; the address and the app version are the same for
    // all.
    leases.emplace_back(vorn::profile().tokenType(), hours, dateValue, leaseTokenId(i), leaseLogin(i),
                        "127.0.0.1", issuedAt, issuedAt + static_cast<std::int64_t>(hours) * 3600,
                        leaseComputer(i), leaseAppVersion);
  }
  return leases;
}

std::vector<std::string> encodedRenewals(const std::vector<vorn::TokenLease>& leases,
                                         const std::string& serverIdentifier) {
  std::vector<std::string> texts;
  texts.reserve(leases.size());
  for (const vorn::TokenLease& lease : leases) {
    // Each text is built from the lease's token identifier, the server's identifier and the
    // lease's issue time, then encoded with the profile's offset and step.
    texts.push_back(vorn::encodeReply(
        vorn::renewalText(lease.tokenId, serverIdentifier, lease.issuedAt),
        vorn::profile().encodingOffset(), vorn::profile().encodingStep()));
  }
  return texts;
}

}  // namespace bench
