// The seats a shared pool's grants take: which spaces, below which ceilings, with the
// leases from before the policy's generation counted in, and the moves that keep the
// general seats to the leases that no reservation holds.
#include "cluster/pool_seats.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "cluster/pool_layout.h"
#include "policy/policy_parser.h"

namespace vorn::cluster {
namespace {

// The generation every PoolSeats here is built with; gen is its prefix in seat names, so a seat
// under another prefix, as "0000000006/", counts as a lease from before the generation.
constexpr std::int64_t generation = 7;
const std::string gen = "0000000007/";

// Any parse error is recorded as a failure that names the policy text, without stopping the test;
// the rules keep the text alongside the parsed policy.
PoolSeats seatsOf(const std::string& text) {
  policy::ParsedPolicy parsed = policy::parsePolicy(text);
  EXPECT_TRUE(parsed.errors.empty()) << text;
  return PoolSeats(std::make_shared<const policy::SeatRules>(std::move(parsed.policy), text), generation);
}

// The id and computer come from the login and the ip is the same for all, so two leases of one
// login share an id unless the caller appends to it.
TokenLease leaseOf(const std::string& login) {
  TokenLease lease;
  lease.tokenId = "T-" + login;
  lease.login = login;
  lease.computer = "pc-" + login;
  lease.ip = "10.0.0.1";
  return lease;
}

// A lease already out: its login, and the seats it holds (none: from before the
// generation, or of an earlier one).
struct Held {
  std::string login;
  std::vector<std::string> seats;
};

// The pool is the size passed to judge and plan; every held lease is added to the seats before the
// asking lease is judged.
struct SeatCase {
  const char* what;
  const char* policy;
  std::int64_t pool;
  std::vector<Held> held;
  std::string login;  // who asks
  bool granted;
  // The spaces the grant takes a seat in, each with the ceiling it must be below.
  std::map<std::string, std::int64_t> ceilings;
};

// gtest prints a failing parameter through this, so a failure shows the case's description instead
// of raw bytes.
void PrintTo(const SeatCase& c, std::ostream* out) { *out << c.what; }

class PoolSeatsTable : public ::testing::TestWithParam<SeatCase> {};

TEST_P(PoolSeatsTable, TakesASeatBelowEachCeiling) {
  const SeatCase& c = GetParam();
  PoolSeats seats = seatsOf(c.policy);
  // The counter keeps held ids distinct: a case holding a lease of the asking login, as "older
  // leases up to the MAX refuse", would otherwise repeat "T-ann".
  int n = 0;
  for (const Held& held : c.held) {
    TokenLease lease = leaseOf(held.login);
    lease.tokenId += "-" + std::to_string(n++);
    seats.add(lease.tokenId, lease, held.seats);
  }
  const TokenLease asking = leaseOf(c.login);
  // The number of held leases is passed as the leases out, so each held lease counts against the
  // pool whether or not it holds seats.
  const policy::Verdict verdict = seats.judge(asking, c.pool, static_cast<std::int64_t>(c.held.size()));
  ASSERT_EQ(verdict.granted, c.granted) << c.what;
  if (!c.granted) return;
  // The plan gets no seats to keep and none in flight. freeFrom is compared as a map, so its order
  // does not matter, and there must be exactly one seat per listed space, each below that space's
  // ceiling.
  const SeatPlan plan = seats.plan(asking, c.pool, {}, {});
  ASSERT_TRUE(plan.ready) << c.what;
  std::map<std::string, std::int64_t> ceilings(plan.freeFrom.begin(), plan.freeFrom.end());
  EXPECT_EQ(ceilings, c.ceilings) << c.what;
  ASSERT_EQ(plan.seats.size(), c.ceilings.size()) << c.what;
  for (const std::string& seat : plan.seats) {
    const auto ceiling = c.ceilings.find(PoolSeats::spaceOf(seat));
    ASSERT_NE(ceiling, c.ceilings.end()) << c.what << ": " << seat;
    EXPECT_LT(PoolSeats::indexOf(seat), ceiling->second) << c.what << ": " << seat;
  }
}

// designMax and reserve are the same string, named for the rule each case uses. annEach adds the
// hex of "ann" below it, so an EACH_USER seat sits in a space of its own login.
const std::string designMax = gen + "000000";
const std::string annEach = gen + "000000/" + hexOfTokenId("ann");
const std::string reserve = gen + "000000";
const std::string general = gen + "general";

// Worked numbers: with pool 5 and RESERVE 2 the general ceiling is 5 - 2 = 3. Two older non-member
// leases lower it to 1, and three leave 0, so the grant is refused. An older member's lease counts
// against the reservation, so the ceiling stays 3. A pool of 3 under RESERVE 4 caps the
// reservation at 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, PoolSeatsTable,
    ::testing::Values(
        SeatCase{"a group's MAX with no lease out", "GROUP design ann bob\nMAX 2 GROUP design\n", 10, {}, "ann",
                 true, {{designMax, 2}}},
        SeatCase{"a lease from before the policy lowers the ceiling", "GROUP design ann bob\nMAX 2 GROUP design\n",
                 10, {{"bob", {}}}, "ann", true, {{designMax, 1}}},
        SeatCase{"a seat of the generation does not lower it",
                 "GROUP design ann bob\nMAX 2 GROUP design\n", 10, {{"bob", {designMax + "/0000000000"}}}, "ann",
                 true, {{designMax, 2}}},
        SeatCase{"a seat of an earlier generation is a lease from before",
                 "GROUP design ann bob\nMAX 2 GROUP design\n", 10,
                 {{"bob", {"0000000006/000000/0000000000"}}}, "ann", true, {{designMax, 1}}},
        SeatCase{"older leases up to the MAX refuse", "GROUP design ann bob\nMAX 2 GROUP design\n", 10,
                 {{"bob", {}}, {"ann", {}}}, "ann", false, {}},
        SeatCase{"a client outside the MAX takes no seat", "GROUP design ann bob\nMAX 2 GROUP design\n", 10,
                 {}, "eve", true, {}},
        SeatCase{"EACH_USER counts the client's login alone", "MAX 2 EACH_USER\n", 10,
                 {{"bob", {}}, {"ann", {}}}, "ann", true, {{annEach, 1}}},
        SeatCase{"a member takes a seat of the reservation", "GROUP design ann\nRESERVE 2 GROUP design\n", 5, {},
                 "ann", true, {{reserve, 2}}},
        SeatCase{"anyone else a general seat, below the pool less the reservation",
                 "GROUP design ann\nRESERVE 2 GROUP design\n", 5, {}, "eve", true, {{general, 3}}},
        SeatCase{"older leases of others lower the general ceiling",
                 "GROUP design ann\nRESERVE 2 GROUP design\n", 5, {{"zed", {}}, {"yan", {}}}, "eve", true,
                 {{general, 1}}},
        SeatCase{"an older member's lease is the reservation's", "GROUP design ann bob\nRESERVE 2 GROUP design\n",
                 5, {{"bob", {}}}, "eve", true, {{general, 3}}},
        SeatCase{"older leases holding the free tokens refuse others",
                 "GROUP design ann\nRESERVE 2 GROUP design\n", 5, {{"zed", {}}, {"yan", {}}, {"xia", {}}}, "eve",
                 false, {}},
        SeatCase{"a member when the reservation is full takes a general seat",
                 "GROUP design ann bob\nRESERVE 1 GROUP design\n", 5, {{"bob", {reserve + "/0000000000"}}}, "ann",
                 true, {{general, 4}}},
        SeatCase{"a pool smaller than the reservation leaves no general seat",
                 "GROUP design ann\nRESERVE 4 GROUP design\n", 3, {}, "ann", true, {{reserve, 3}}}));

// The lease being regranted is not added to the seats, and judge is told 0 leases are out. Its
// held seat goes to plan as a seat to keep and comes back unchanged.
TEST(PoolSeats, ARegrantKeepsItsSeatsWhereTheyStillServe) {
  PoolSeats seats = seatsOf("GROUP design ann bob\nMAX 1 GROUP design\n");
  const TokenLease ann = leaseOf("ann");
  const std::vector<std::string> held = {designMax + "/0000000000"};
  // Judged as the ledger does: without the lease the grant replaces.
  EXPECT_TRUE(seats.judge(ann, 10, 0).granted);
  const SeatPlan plan = seats.plan(ann, 10, held, {});
  ASSERT_TRUE(plan.ready);
  EXPECT_EQ(plan.seats, held);
}

// Under MAX 1 the only seat below the ceiling is index 0; once that seat is in flight, plan has
// none left to take and is not ready.
TEST(PoolSeats, SeatsInFlightAreNotTakenTwice) {
  PoolSeats seats = seatsOf("GROUP design ann bob\nMAX 1 GROUP design\n");
  const SeatPlan plan = seats.plan(leaseOf("ann"), 10, {}, {designMax + "/0000000000"});
  EXPECT_FALSE(plan.ready);
}

// While bob holds the single reserve seat, no move is wanted. After his lease is removed, ann's
// general seat is moved into the freed reserve seat at index 0.
TEST(PoolSeats, AMemberInAGeneralSeatMovesToItsReservationWhenASeatThereFrees) {
  PoolSeats seats = seatsOf("GROUP design ann bob\nRESERVE 1 GROUP design\n");
  TokenLease bob = leaseOf("bob");
  TokenLease ann = leaseOf("ann");
  seats.add(bob.tokenId, bob, {reserve + "/0000000000"});
  seats.add(ann.tokenId, ann, {general + "/0000000002"});
  EXPECT_TRUE(seats.movesWanted(5, 10).empty());
  seats.remove(bob.tokenId, bob, {reserve + "/0000000000"});
  const std::vector<SeatMove> moves = seats.movesWanted(5, 10);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].tokenId, ann.tokenId);
  EXPECT_EQ(moves[0].from, general + "/0000000002");
  EXPECT_EQ(moves[0].to, reserve + "/0000000000");
}

// With RESERVE 1 the general ceiling is 9 at pool 10, so index 8 stays. At pool 5 the ceiling is
// 4, so the seat must move below 4.
TEST(PoolSeats, SeatsAboveAPoolMadeSmallerMoveBelowIt) {
  PoolSeats seats = seatsOf("GROUP design ann\nRESERVE 1 GROUP design\n");
  TokenLease eve = leaseOf("eve");
  seats.add(eve.tokenId, eve, {general + "/0000000008"});
  EXPECT_TRUE(seats.movesWanted(10, 10).empty());
  const std::vector<SeatMove> moves = seats.movesWanted(5, 10);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].from, general + "/0000000008");
  EXPECT_LT(PoolSeats::indexOf(moves[0].to), 4);
}

// The issue and expiry times are set so the lease has a full text. An entry without seats writes
// no "seats" field, and an entry with seats keeps them in order through entryValue and
// entryOfValue.
TEST(PoolLayout, AnEntryKeepsItsSeatsAndOneWithoutIsWrittenAsBefore) {
  PoolEntry entry{leaseOf("ann"), 3, "w:1", {}};
  entry.lease.issuedAt = 1797109200;
  entry.lease.expiresAt = 1797116400;
  EXPECT_EQ(entryValue(entry).find("seats"), std::string::npos);
  entry.seats = {designMax + "/0000000000", general + "/0000000001"};
  const std::optional<PoolEntry> read = entryOfValue(entryValue(entry));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->seats, entry.seats);
}

}  // namespace
}  // namespace vorn::cluster
