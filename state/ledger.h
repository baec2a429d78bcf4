// A ledger: the record of which tokens of a pool are out, with the pool's rules, kept
// where the leases must survive the server. The token table (tokens/token_table.h)
// speaks the protocol and counts; a ledger decides and keeps. Two kinds exist: the
// server's own state on disk (state/local_ledger.h: the record and its change journal)
// and a pool in etcd that several servers serve at once (cluster/pool_ledger.h).
//
// The rules every ledger keeps: a grant removes every earlier lease of its identifier,
// and commits only while the leases are fewer than the pool's tokens; a lease that ran
// out is no longer held, and its return or renewal changes nothing; a smaller pool cuts
// no lease, it refuses grants until enough have ended.
//
// The seat policy (policy/seat_counts.h) is judged at every grant with the leases the
// ledger holds at that moment. A grant it refuses changes nothing: the client's earlier
// lease stays, as a policy never cuts a lease. A new policy applies to the next grant;
// the leases out stay, whatever it says of them. Renewals are never judged by it.
//
// Events. A ledger tells its observer (state/lease_events.h) of every lease that begins
// and ends and every grant it refuses, in the order of its changes; the observer must
// not call back into the ledger.
//
// Outcomes. Each change returns once it is kept (or, for a ledger on disk, once its save
// has failed: the clients' work depends on their tokens, and savingFailedSince() tells).
// A change that a ledger can neither make nor refuse for certain (a shared pool that
// cannot reach its store) throws StoreFailure's kinds (cluster/), so that the request
// goes unanswered and the client tries another server.
//
// Threads: every operation may be called from any thread at once, but never from inside
// a `read` callback or an event of the same ledger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "policy/seat_counts.h"
#include "state/commit_statistics.h"
#include "state/lease_events.h"
#include "state/lease_list.h"
#include "state/token_lease.h"

class Data;

namespace vorn {

// What a grant needs of the settings, copied at one moment.
struct GrantTerms {
  std::int64_t dateValue = 0;
  std::string requiredAppVersion;  // empty: every version
};

// What became of a grant: the lease as granted, or why it was refused.
struct GrantDecision {
  std::optional<TokenLease> lease;
  Refusal refusal;  // when there is no lease
};

// The seat policy a ledger judges grants by, with what each of its rules holds now.
struct PolicyInForce {
  std::shared_ptr<const policy::SeatRules> rules;  // never null; empty: no policy
  std::vector<policy::RuleHolding> holdings;       // beside rules->policy().rules
  std::int32_t pool = 0;
  std::size_t leasesOut = 0;
};

class Ledger {
 public:
  virtual ~Ledger() = default;

  // Tells `observer` (not owned) of every change from now on; called once, before the
  // first change. The observer must outlive the ledger.
  virtual void observe(LeaseEvents& observer) = 0;

  // Grants a token to `request`, replacing every earlier lease of its identifier.
  // Returns the lease as granted (a shared pool takes its day count from the pool's
  // date at the commit), or the refusal: the pool is full (the earlier leases of a
  // refused identifier end all the same), a rule of the seat policy refuses it (they
  // stay), or the application version that the settings require changed while the
  // grant was made.
  virtual GrantDecision grant(const TokenLease& request) = 0;

  // Sets the expiry of the lease of `tokenId` granted at `issuedAt` to `expiresAt`.
  // Returns false when no such lease is held.
  virtual bool renew(const std::string& tokenId, std::int64_t issuedAt, std::int64_t expiresAt) = 0;

  // Ends the lease of `tokenId` granted at `issuedAt`, which its client hands back; a
  // newer lease of the identifier stays. Returns false when no such lease is held.
  virtual bool giveBack(const std::string& tokenId, std::int64_t issuedAt) = 0;

  // Ends every lease of `tokenId` (the operator's release). Returns the number ended.
  virtual std::size_t release(const std::string& tokenId) = 0;

  // Drops the leases that ran out; returns the number left.
  virtual int purgeExpired() = 0;

  // Changes the settings of the ledger's Data with `change`, which is called while no
  // grant can see half of it, and saves them with the whole state. Returns false when
  // the save failed (the change stays in effect).
  virtual bool changeSettings(const std::function<void(Data&)>& change) = 0;

  // The settings a grant depends on, as they are now.
  virtual GrantTerms grantTerms() const = 0;

  // Judges every grant from now on by `rules` (never null; an empty policy judges by
  // the pool alone). The caller has checked them, and stored them for a ledger of a
  // server's own state; a shared pool's ledger stores them in the pool, for all its
  // servers, and throws as its changes do when it cannot.
  virtual void applyPolicy(std::shared_ptr<const policy::SeatRules> rules) = 0;
  // The policy with what the leases held now hold of it, run-out ones not yet dropped
  // included (purgeExpired first drops them).
  virtual PolicyInForce policyInForce() = 0;

  // Whether the renewals of grants that `serverId` made are this ledger's to keep,
  // besides those of the serving server's own identifier (leases moved in from
  // elsewhere).
  virtual bool acceptsGrantsOf(const std::string& serverId) const = 0;

  // Calls `reader` with the leases in table order while the ledger is held still, after
  // dropping the run-out ones when `purgeFirst` is set; the settings do not change
  // meanwhile.
  virtual void read(bool purgeFirst, const std::function<void(const LeaseList&)>& reader) = 0;

  // The second since which no save has succeeded, or nothing while saving works.
  virtual std::optional<std::int64_t> savingFailedSince() const = 0;
  virtual CommitStatistics statistics() const = 0;
};

}  // namespace vorn
