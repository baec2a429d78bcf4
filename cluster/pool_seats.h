// The seat policy of a shared pool, as one server's view of the pool holds it: what the
// rules say of the leases out (policy/seat_counts.h, the same judge as on a server of
// its own), and the seats that keep those rules across servers.
//
// Seats. Every generation of a pool's policy has seat spaces, each a row of numbered
// keys (seats/<generation>/<space>/<n>, pool_layout.h):
//   - one per MAX rule (for EACH_USER and EACH_HOST, one per login or computer);
//   - when the policy reserves tokens, one per RESERVE rule and a general one.
// A lease granted under a generation takes, in its grant's transaction, one free seat
// in each MAX space that applies to it, and, when the policy reserves tokens, a seat of
// the first reservation it draws on or else a general seat; its entry names them, and
// its end deletes them. A space has a ceiling: a grant takes a seat below it, guarded
// on that seat being free. The leases of a space are its seats and the leases from
// before the generation began (which hold none of its seats); the ceiling is the rule's
// count less those older leases, so distinct seats below it keep the rule. The older
// leases only ever end, so a ceiling only rises while the pool size stays and no lease
// is moved in from elsewhere (vornctl migrate); as the reservation's and the general
// ceilings depend on the pool size, a grant also guards that no seat of its spaces at or
// above its ceiling is taken (docs/cluster.md has the argument).
//
// Names of seats: "<generation>/<space>/<n>", the generation and n in 10 digits, the
// space a rule's index in 6 digits (and "/<login or computer in hex>"), or "general".
//
// Threads: a plain value; the pool's view serialises its use under its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "policy/seat_counts.h"
#include "state/token_lease.h"

namespace vorn::cluster {

policy::Client clientOfLease(const TokenLease& lease);

// The seats a grant takes, once it is judged.
struct SeatPlan {
  // False: a space has no free seat below its ceiling now, though the rules allow the
  // grant (seats still to be moved, or a view behind the pool).
  bool ready = false;
  std::vector<std::string> seats;  // to hold, names as above
  // Spaces whose seats at or above a ceiling must be free at the commit: (space, ceiling).
  std::vector<std::pair<std::string, std::int64_t>> freeFrom;
};

// A seat to move to another of its lease's spaces or lower in its space, so that the
// seats again match what the rules allow.
struct SeatMove {
  std::string tokenId;
  std::string from;
  std::string to;
};

class PoolSeats {
 public:
  // No policy, generation 0.
  PoolSeats();
  PoolSeats(std::shared_ptr<const policy::SeatRules> rules, std::int64_t generation);

  std::int64_t generation() const { return generation_; }
  const policy::SeatRules& rules() const { return counts_.rules(); }
  std::shared_ptr<const policy::SeatRules> sharedRules() const { return counts_.sharedRules(); }

  // A lease of the view, holding `seats`, arrived or left.
  void add(const std::string& tokenId, const TokenLease& lease, const std::vector<std::string>& seats);
  void remove(const std::string& tokenId, const TokenLease& lease, const std::vector<std::string>& seats);

  // As SeatCounts::judge: the leases a grant would replace are removed first.
  policy::Verdict judge(const TokenLease& lease, std::int64_t poolSize, std::int64_t leasesOut);
  // The seats a grant that judge() allowed takes: `reusable` are the seats of the lease
  // it replaces (removed, as for judge), kept where they still serve; `inFlight` are
  // seats this server's other grants are taking.
  SeatPlan plan(const TokenLease& lease, std::int64_t poolSize, const std::vector<std::string>& reusable,
                const std::set<std::string>& inFlight);
  // Seats to move: a general seat of a lease whose reservation has a free seat, and seats
  // at or above their space's ceiling (a pool made smaller) where a lower one is free.
  std::vector<SeatMove> movesWanted(std::int64_t poolSize, std::size_t most);

  std::vector<policy::RuleHolding> holdings(std::int64_t poolSize) { return counts_.holdings(poolSize); }

  // "<space>/<n>" -> the space; -1 index when `seat` is no seat name.
  static std::string spaceOf(const std::string& seat);
  static std::int64_t indexOf(const std::string& seat);
  static std::string seatName(const std::string& space, std::int64_t index);
  // The key range's end of a space's seats from `index` up, relative to seats/.
  static std::string spaceEnd(const std::string& space);

 private:
  struct Reservations {
    std::vector<std::uint32_t> rules;      // the RESERVE rules, in file order
    std::vector<std::int64_t> honoured;    // beside them, for poolSize
    std::vector<std::int64_t> ceiling;     // beside them: their seats' ceilings
    std::int64_t generalCeiling = 0;
  };
  std::string maxSpace(std::uint32_t rule, const policy::Client& client);
  std::string reserveSpace(std::uint32_t rule) const;
  std::string generalSpace() const;
  std::optional<std::uint32_t> drawnReservation(const policy::Client& client);
  Reservations reservations(std::int64_t poolSize);
  std::size_t takenIn(const std::string& space) const;
  // A free seat of `space` below `ceiling`, or nothing.
  std::optional<std::string> freeSeat(const std::string& space, std::int64_t ceiling,
                                      const std::set<std::string>& inFlight) const;
  void note(const std::string& tokenId, const TokenLease& lease, const std::vector<std::string>& seats, int by);

  std::int64_t generation_ = 0;
  std::string prefix_;  // "<generation>/"
  policy::SeatCounts counts_;  // every lease of the view
  bool reserves_ = false;
  std::int64_t leases_ = 0;
  std::int64_t seated_ = 0;  // leases holding seats of this generation
  std::unordered_map<std::string, std::set<std::int64_t>> taken_;  // space -> seats taken
  struct Holder {
    std::string tokenId;
    std::optional<std::uint32_t> reservation;  // general seats: the one the lease draws on
  };
  std::unordered_map<std::string, Holder> holders_;  // seat -> its lease
  std::vector<std::int64_t> generalByReservation_;  // beside the rules: drawing leases in general seats
  policy::RuleList matched_;
  std::string scratch_;
};

}  // namespace vorn::cluster
