// What a ledger (state/ledger.h) tells of its changes, and the token table passes on to
// whoever keeps the history (the usage log): every lease that begins and ends, and why,
// every grant refused, every change of the pool. A ledger calls these in the order of its
// changes, while it is held, so an implementation only queues what it is told and
// returns, and must never call back into the table or the ledger from them.
//
// Threads: called from any request thread, one at a time for one ledger (under its
// lock), from a shared pool's own threads (leases that ran out), and from the token
// table's refusal path (RefusalReason::appVersion) without the ledger's lock;
// implementations guard themselves.
#pragma once

#include <cstdint>
#include <string>

#include "state/token_lease.h"

namespace vorn {

enum class LeaseEnd { returned, released, expired, replaced };
enum class RefusalReason { poolFull, appVersion, policy };

// Why a grant was refused.
struct Refusal {
  RefusalReason reason = RefusalReason::poolFull;
  std::string rule;  // policy: the refusing rule's name, `MAX 5 HOST_GROUP lab (line 6)`
};

class LeaseEvents {
 public:
  virtual ~LeaseEvents() = default;

  // `lease` was granted; `replacing` when its identifier held a lease that ended for it.
  virtual void granted(const TokenLease& lease, bool replacing) = 0;
  // `lease` ended at `at` (for an expired lease, its own expiry).
  virtual void ended(const TokenLease& lease, LeaseEnd how, std::int64_t at) = 0;
  // The grant `request` asked for was refused at `at`.
  virtual void refused(const TokenLease& request, const Refusal& refusal, std::int64_t at) = 0;
  // The pool now has `tokens` tokens.
  virtual void poolChanged(std::int32_t tokens) = 0;
};

}  // namespace vorn
