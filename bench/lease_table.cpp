// Table preparation for the benchmarks.
#include "bench/lease_table.h"

#include <mutex>

#include "bench/bench_ids.h"
#include "state/data.h"
#include "state/profile.h"
#include "tokens/grant_text.h"
#include "tokens/reply_encoding.h"

namespace bench {

void fillLeases(Data& data, std::uint32_t count, std::int64_t issuedAt) {
  std::lock_guard<std::recursive_mutex> guard(data.lock);
  data.leases.clear();
  data.leases.reserve(count);
  const std::uint8_t hours = profile().leaseHours();
  for (std::uint32_t i = 0; i < count; ++i) {
    data.leases.emplace_back(profile().tokenType(), hours, data.dateValue, leaseTokenId(i),
                             leaseLogin(i), "127.0.0.1", issuedAt,
                             issuedAt + static_cast<std::int64_t>(hours) * 3600,
                             leaseComputer(i), leaseAppVersion);
  }
}

std::vector<std::string> encodedRenewals(Data& data) {
  std::lock_guard<std::recursive_mutex> guard(data.lock);
  std::vector<std::string> texts;
  texts.reserve(data.leases.size());
  for (const TokenLease& lease : data.leases) {
    texts.push_back(vorn::encodeReply(
        vorn::renewalText(lease.tokenId, data.serverIdentifier(), lease.issuedAt),
        profile().encodingOffset(), profile().encodingStep()));
  }
  return texts;
}

}  // namespace bench
