/*
 * Tracks, for one policy generation, which seats are taken and by which lease, and uses that to
 * choose seats for a grant and moves that restore the rules. add and remove feed each lease both
 * to SeatCounts, which judges by the rules, and to note. note records the lease's seats of this
 * generation in taken_ (space to indices) and holders_ (seat to lease), and counts leases, seated
 * leases and general seats per reservation. reservations turns those counts and a pool size into
 * ceilings, which plan and movesWanted use to pick seats. matched_ and scratch_ are shared
 * buffers, so each match overwrites the previous one.
 */
#include "cluster/pool_seats.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "cluster/pool_layout.h"

namespace vorn::cluster {
namespace {

constexpr int numberDigits = 10;

// The value is zero-padded to `width`: digits(7, 10) is "0000000007", and rule index 3 at width 6
// is "000003".
std::string digits(std::int64_t value, int width) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*lld", width, static_cast<long long>(value));
  return text;
}

std::shared_ptr<const policy::SeatRules> noRules() {
  return std::make_shared<const policy::SeatRules>(policy::Policy{}, std::string());
}

}  // namespace

policy::Client clientOfLease(const TokenLease& lease) { return {lease.login, lease.computer, lease.ip}; }

// With no rules, reserves_ is false and nothing matches, so plan returns a ready plan without
// seats.
PoolSeats::PoolSeats() : PoolSeats(noRules(), 0) {}

// generalByReservation_ has one counter per rule, so any rule index can index it.
PoolSeats::PoolSeats(std::shared_ptr<const policy::SeatRules> rules, std::int64_t generation)
    : generation_(generation),
      prefix_(digits(generation, numberDigits) + "/"),
      counts_(std::move(rules)),
      reserves_(counts_.rules().policy().reservedTokens() > 0),
      generalByReservation_(counts_.rules().policy().rules.size(), 0) {}

std::string PoolSeats::spaceOf(const std::string& seat) {
  // The space is everything before the last slash: "0000000003/general/0000000012" gives
  // "0000000003/general". A name without a slash gives an empty space.
  const std::size_t slash = seat.rfind('/');
  return slash == std::string::npos ? std::string() : seat.substr(0, slash);
}

std::int64_t PoolSeats::indexOf(const std::string& seat) {
  const std::size_t slash = seat.rfind('/');
  // Exactly ten digits must follow the last slash, or the result is -1: "x/12" is no seat.
  if (slash == std::string::npos || seat.size() - slash - 1 != numberDigits) return -1;
  std::int64_t index = 0;
  for (std::size_t i = slash + 1; i < seat.size(); ++i) {
    if (seat[i] < '0' || seat[i] > '9') return -1;
    index = index * 10 + (seat[i] - '0');
  }
  return index;
}

std::string PoolSeats::seatName(const std::string& space, std::int64_t index) {
  return space + "/" + digits(index, numberDigits);
}

// '/' + 1: past every seat of the space.
std::string PoolSeats::spaceEnd(const std::string& space) { return space + "0"; }

std::string PoolSeats::maxSpace(std::uint32_t rule, const policy::Client& client) {
  std::string space = prefix_ + digits(rule, 6);
  const policy::Rule& counted = counts_.rules().policy().rules[rule];
  // A rule counted together shares one space. Otherwise each counted name (login or computer) gets
  // its own space, in hex so that any byte fits in a key.
  if (counted.counted != policy::Counted::together) {
    policy::SeatRules::countedName(counted, client, scratch_);
    space += "/" + hexOfTokenId(scratch_);
  }
  return space;
}

std::string PoolSeats::reserveSpace(std::uint32_t rule) const { return prefix_ + digits(rule, 6); }

std::string PoolSeats::generalSpace() const { return prefix_ + "general"; }

std::optional<std::uint32_t> PoolSeats::drawnReservation(const policy::Client& client) {
  if (!reserves_) return std::nullopt;
  // This overwrites matched_. The first RESERVE rule in match order is the reservation the lease
  // draws on.
  counts_.rules().match(client, matched_, scratch_);
  for (const std::uint32_t index : matched_) {
    if (counts_.rules().policy().rules[index].kind == policy::RuleKind::reserve) return index;
  }
  return std::nullopt;
}

void PoolSeats::add(const std::string& tokenId, const TokenLease& lease, const std::vector<std::string>& seats) {
  counts_.add(clientOfLease(lease));
  note(tokenId, lease, seats, 1);
}

void PoolSeats::remove(const std::string& tokenId, const TokenLease& lease,
                       const std::vector<std::string>& seats) {
  counts_.remove(clientOfLease(lease));
  note(tokenId, lease, seats, -1);
}

void PoolSeats::note(const std::string& tokenId, const TokenLease& lease, const std::vector<std::string>& seats,
                     int by) {
  leases_ += by;
  bool seated = false;
  for (const std::string& seat : seats) {
    // Seats of earlier generations keep no rule: they only wait for their lease's end.
    if (seat.compare(0, prefix_.size(), prefix_) != 0) continue;
    const std::int64_t index = indexOf(seat);
    // Malformed names that carry this generation's prefix are skipped as well.
    if (index < 0) continue;
    seated = true;
    const std::string space = spaceOf(seat);
    std::optional<std::uint32_t> reservation;
    if (space == generalSpace()) {
      // The reservation is recomputed from the lease's client on both add and remove, so the same
      // counter goes up and later down.
      reservation = drawnReservation(clientOfLease(lease));
      if (reservation) generalByReservation_[*reservation] += by;
    }
    if (by > 0) {
      taken_[space].insert(index);
      holders_[seat] = Holder{tokenId, reservation};
    } else {
      auto it = taken_.find(space);
      if (it != taken_.end()) {
        it->second.erase(index);
        if (it->second.empty()) taken_.erase(it);
      }
      holders_.erase(seat);
    }
  }
  // A lease counts as seated once, however many current seats it holds. leases_ less seated_ gives
  // the older leases that reservations() accounts for.
  if (seated) seated_ += by;
}

policy::Verdict PoolSeats::judge(const TokenLease& lease, std::int64_t poolSize, std::int64_t leasesOut) {
  return counts_.judge(clientOfLease(lease), poolSize, leasesOut);
}

std::size_t PoolSeats::takenIn(const std::string& space) const {
  const auto it = taken_.find(space);
  return it == taken_.end() ? 0 : it->second.size();
}

PoolSeats::Reservations PoolSeats::reservations(std::int64_t poolSize) {
  Reservations out;
  const std::vector<policy::Rule>& rules = counts_.rules().policy().rules;
  // Reservations are honoured in file order until the pool runs out: with pool 10 and RESERVE 4
  // then RESERVE 8, the first gets 4 and the second 6.
  std::int64_t left = std::max<std::int64_t>(0, poolSize);
  std::int64_t legacyCovered = 0;  // older leases that their reservations hold
  const policy::Client nobody{};
  for (std::uint32_t index = 0; index < rules.size(); ++index) {
    if (rules[index].kind != policy::RuleKind::reserve) continue;
    const std::int64_t honoured = std::min<std::int64_t>(rules[index].count, left);
    left -= honoured;
    // The older leases that draw on it: those counted less those in its seats and in
    // general seats.
    const std::int64_t older = counts_.heldFor(index, nobody) -
                               static_cast<std::int64_t>(takenIn(reserveSpace(index))) -
                               generalByReservation_[index];
    // Older leases are clamped to 0..honoured, so the ceiling never exceeds what is honoured and
    // never drops below zero.
    const std::int64_t covered = std::min(std::max<std::int64_t>(0, older), honoured);
    legacyCovered += covered;
    out.rules.push_back(index);
    out.honoured.push_back(honoured);
    out.ceiling.push_back(honoured - covered);
  }
  // The general seats are the pool less the reservations, less the older leases that no
  // reservation holds.
  const std::int64_t olderLeases = leases_ - seated_;
  // Take pool 10 and one RESERVE 4 holding 3 leases, 1 of them in its seats: older is 2, covered
  // 2, ceiling 2. With 5 leases of which 2 are seated, olderLeases is 3, so the general ceiling is
  // 6 - (3 - 2) = 5. A zero or negative result makes freeSeat find nothing.
  out.generalCeiling = left - (olderLeases - legacyCovered);
  return out;
}

std::optional<std::string> PoolSeats::freeSeat(const std::string& space, std::int64_t ceiling,
                                               const std::set<std::string>& inFlight) const {
  if (ceiling <= 0) return std::nullopt;
  const auto it = taken_.find(space);
  const std::set<std::int64_t> none;
  const std::set<std::int64_t>& taken = it == taken_.end() ? none : it->second;
  // From a random seat, so that the servers of a pool seldom reach for the same one.
  static thread_local std::minstd_rand random{std::random_device{}()};
  const std::int64_t start = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(ceiling));
  // A free seat is found within as many steps as seats are taken or in flight.
  for (std::int64_t n = 0; n < ceiling; ++n) {
    // Each index below the ceiling is visited once, cyclically: ceiling 5 with start 3 tries 3, 4,
    // 0, 1, 2.
    const std::int64_t index = (start + n) % ceiling;
    if (taken.count(index) != 0) continue;
    std::string seat = seatName(space, index);
    if (inFlight.count(seat) == 0) return seat;
  }
  return std::nullopt;
}

SeatPlan PoolSeats::plan(const TokenLease& lease, std::int64_t poolSize, const std::vector<std::string>& reusable,
                         const std::set<std::string>& inFlight) {
  SeatPlan plan;
  const policy::Client client = clientOfLease(lease);
  const std::vector<policy::Rule>& rules = counts_.rules().policy().rules;
  // Takes a seat of `space` below `ceiling`: the replaced lease's own where it still
  // is below, else a free one.
  const auto take = [&](const std::string& space, std::int64_t ceiling) {
    // A reused seat must be in the same space and below the current ceiling. Because spaces carry
    // the generation prefix, a seat of another generation never matches.
    for (const std::string& seat : reusable) {
      if (spaceOf(seat) == space && indexOf(seat) >= 0 && indexOf(seat) < ceiling) {
        plan.seats.push_back(seat);
        return true;
      }
    }
    if (std::optional<std::string> seat = freeSeat(space, ceiling, inFlight)) {
      plan.seats.push_back(std::move(*seat));
      return true;
    }
    return false;
  };

  // matched_ is read in place: nothing in the loop matches again (drawnReservation,
  // which does, comes after it).
  counts_.rules().match(client, matched_, scratch_);
  for (const std::uint32_t index : matched_) {
    if (rules[index].kind != policy::RuleKind::max) continue;
    const std::string space = maxSpace(index, client);
    // Leases the rule counts but that hold no seat here use up part of the count: count 3, with 2
    // held and 1 seat taken, gives ceiling 2.
    const std::int64_t older = counts_.heldFor(index, client) - static_cast<std::int64_t>(takenIn(space));
    const std::int64_t ceiling = static_cast<std::int64_t>(rules[index].count) - older;
    // On failure the plan is returned not ready, holding the seats gathered so far.
    if (!take(space, ceiling)) return plan;
    plan.freeFrom.emplace_back(space, ceiling);
  }
  if (reserves_) {
    const Reservations reserved = reservations(poolSize);
    const std::optional<std::uint32_t> drawn = drawnReservation(client);
    bool seated = false;
    if (drawn) {
      // drawn is a RESERVE rule, and reservations() lists each of those, so `at` is in range.
      const std::size_t at = static_cast<std::size_t>(
          std::find(reserved.rules.begin(), reserved.rules.end(), *drawn) - reserved.rules.begin());
      const std::string space = reserveSpace(*drawn);
      seated = take(space, reserved.ceiling[at]);
      if (seated) plan.freeFrom.emplace_back(space, reserved.ceiling[at]);
    }
    // With no reservation drawn, or no free seat in it, the lease falls back to a general seat.
    if (!seated) {
      if (!take(generalSpace(), reserved.generalCeiling)) return plan;
      plan.freeFrom.emplace_back(generalSpace(), reserved.generalCeiling);
    }
  }
  plan.ready = true;
  return plan;
}

std::vector<SeatMove> PoolSeats::movesWanted(std::int64_t poolSize, std::size_t most) {
  std::vector<SeatMove> moves;
  if (!reserves_) return moves;
  const Reservations reserved = reservations(poolSize);
  // planned stops two moves from aiming at the same free seat; freeSeat treats it as seats in
  // flight.
  std::set<std::string> planned;
  const auto lowerFree = [&](const std::string& space, std::int64_t ceiling) {
    std::optional<std::string> seat = freeSeat(space, ceiling, planned);
    if (seat) planned.insert(*seat);
    return seat;
  };
  // A general seat of a lease whose reservation has room goes to the reservation, so
  // that the general seats are those of leases no reservation holds.
  if (const auto general = taken_.find(generalSpace()); general != taken_.end()) {
    for (std::size_t at = 0; at < reserved.rules.size(); ++at) {
      const std::uint32_t rule = reserved.rules[at];
      // Only reservations that have drawing leases sitting in general seats are scanned.
      if (generalByReservation_[rule] <= 0) continue;
      for (const std::int64_t index : general->second) {
        if (moves.size() >= most) return moves;
        const std::string from = seatName(generalSpace(), index);
        const Holder& holder = holders_[from];
        // Only general holders that draw on this rule move to its space.
        if (holder.reservation != rule) continue;
        std::optional<std::string> to = lowerFree(reserveSpace(rule), reserved.ceiling[at]);
        // When this reservation has no free seat, its remaining general holders stay where they
        // are.
        if (!to) break;
        moves.push_back(SeatMove{holder.tokenId, from, std::move(*to)});
      }
    }
  }
  // Seats at or above their space's ceiling (the pool was made smaller) move below it.
  const auto moveDown = [&](const std::string& space, std::int64_t ceiling) {
    const auto it = taken_.find(space);
    if (it == taken_.end()) return;
    // The scan starts at the first taken index at or above the ceiling (index 0 when the ceiling
    // is negative). It stops at `most` moves or when no lower seat is free.
    for (auto index = it->second.lower_bound(std::max<std::int64_t>(0, ceiling));
         index != it->second.end() && moves.size() < most; ++index) {
      const std::string from = seatName(space, *index);
      std::optional<std::string> to = lowerFree(space, ceiling);
      if (!to) return;
      moves.push_back(SeatMove{holders_[from].tokenId, from, std::move(*to)});
    }
  };
  for (std::size_t at = 0; at < reserved.rules.size(); ++at) {
    moveDown(reserveSpace(reserved.rules[at]), reserved.ceiling[at]);
  }
  // The general space is handled last, after the reservation moves have claimed their targets in
  // planned.
  moveDown(generalSpace(), reserved.generalCeiling);
  return moves;
}

}  // namespace vorn::cluster
