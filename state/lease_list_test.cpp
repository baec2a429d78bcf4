/*
 * Tests LeaseList through its public calls: table order after removals, which lease a renewal
 * picks, how far a purge looks, and a long random run checked against a plain vector that does
 * each operation by walking it. The helper ids writes the table as identifier@expiry in table
 * order, which most checks compare.
 */
#include "state/lease_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using vorn::LeaseList;

vorn::TokenLease lease(const std::string& id, std::int64_t issuedAt, std::int64_t expiresAt) {
  return vorn::TokenLease(4, 2, 0, id, "u", "ip", issuedAt, expiresAt, "", "");
}

std::vector<std::string> ids(const LeaseList& list) {
  std::vector<std::string> out;
  for (const vorn::TokenLease& l : list) out.push_back(l.tokenId + "@" + std::to_string(l.expiresAt));
  return out;
}

TEST(LeaseList, RemovalKeepsTheOrderOfTheOthers) {
  LeaseList list({lease("A", 1, 50), lease("B", 2, 40), lease("A", 3, 30), lease("C", 4, 20)});
  // Both A leases go, so the second call finds none; the new A then lands after C, not in an old
  // place.
  EXPECT_EQ(list.removeId("A"), 2u);
  EXPECT_EQ(list.removeId("A"), 0u);
  list.append(lease("A", 5, 10));
  EXPECT_EQ(ids(list), (std::vector<std::string>{"B@40", "C@20", "A@10"}));
}

TEST(LeaseList, RenewalPicksTheFirstMatchInTableOrderAndMovesItsExpiry) {
  LeaseList list({lease("D", 7, 10), lease("X", 1, 11), lease("D", 7, 12), lease("D", 8, 13)});
  // Two D leases were granted at 7; only the first in table order, expiring at 10, is moved to
  // 100.
  EXPECT_TRUE(list.renew("D", 7, 100));
  EXPECT_FALSE(list.renew("D", 9, 100));
  EXPECT_FALSE(list.renew("Q", 7, 100));
  EXPECT_EQ(ids(list), (std::vector<std::string>{"D@100", "X@11", "D@12", "D@13"}));
  // The purge sees the new expiry, not the old one.
  std::int64_t now = 50;
  // At 50, X@11, D@12 and D@13 run out, leaving only the renewed D@100.
  EXPECT_EQ(list.purgeExpired([&] { return now; }), 1u);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"D@100"}));
}

TEST(LeaseList, PurgeLooksOnlyAtWhatRanOut) {
  LeaseList empty;
  int reads = 0;
  EXPECT_EQ(empty.purgeExpired([&] { ++reads; return 0; }), 0u);
  EXPECT_EQ(reads, 0) << "an empty table reads no clock";

  LeaseList list({lease("A", 1, 105), lease("B", 1, 99), lease("C", 1, 98), lease("D", 1, 101),
                  lease("E", 1, 0), lease("F", 1, 100)});
  reads = 0;
  // Sorted, the expiries are 0, 98, 99, 100, 101, 105: three run out at 100, and the purge stops
  // at the fourth.
  EXPECT_EQ(list.purgeExpired([&] { ++reads; return 100; }), 3u);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"A@105", "D@101", "F@100"}))
      << "an expiry equal to now is still valid";
  EXPECT_EQ(reads, 4) << "three that ran out and the first that did not";
}

// Against a plain vector that does the same operations by walking: the indexes never
// drift from the order.
TEST(LeaseList, AgreesWithAWalkOverAPlainTable) {
  std::mt19937 random(7);
  LeaseList list;
  std::vector<vorn::TokenLease> plain;
  for (int step = 0; step < 5000; ++step) {
    // Forty identifiers over 5000 steps make several leases of one identifier common.
    const std::string id = "T" + std::to_string(random() % 40);
    const std::int64_t time = step;
    // Cases 0 and 1 both append, so about half the steps grow the table.
    switch (random() % 4) {
      case 0:
      case 1:
      {
        const std::int64_t expiresAt = time + static_cast<std::int64_t>(random() % 300);
        list.append(lease(id, time, expiresAt));
        plain.push_back(lease(id, time, expiresAt));
        break;
      }
      case 2: {
        const std::size_t before = plain.size();
        plain.erase(std::remove_if(plain.begin(), plain.end(),
                                   [&](const vorn::TokenLease& l) { return l.tokenId == id; }),
                    plain.end());
        EXPECT_EQ(list.removeId(id), before - plain.size());
        break;
      }
      case 3: {
        plain.erase(std::remove_if(plain.begin(), plain.end(),
                                   [&](const vorn::TokenLease& l) { return l.isExpiredAt(time); }),
                    plain.end());
        EXPECT_EQ(list.purgeExpired([&] { return time; }), plain.size());
        break;
      }
    }
    ASSERT_EQ(list.size(), plain.size()) << "step " << step;
  }
  // The final order is compared with a list built from the vector, so drift in table order would
  // show here.
  EXPECT_EQ(ids(list), ids(LeaseList(plain)));
}

}  // namespace
