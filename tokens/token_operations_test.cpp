/*
 * Drives acquireToken and renewLease directly on a Data whose test clock stands still, then
 * inspects the lease table and the saved record. The fixture helpers build leases that expire two
 * hours after issue and encode renewal texts with the data's server identifier. An empty record
 * means no save took place. The last test runs the operations from four threads and compares the
 * table with a second Data.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "app/fixed_texts.h"
#include "platform/clock.h"
#include "state/data.h"
#include "state/profile.h"
#include "tokens/grant_text.h"
#include "tokens/reply_encoding.h"
#include "tests/support/temp_state.h"

namespace {

const char* const recordName = "vorn_token_server";

std::string encoded(const std::string& text) {
  return vorn::encodeReply(text, profile().encodingOffset(), profile().encodingStep());
}

std::string decoded(const std::string& text) {
  std::string out;
  EXPECT_TRUE(vorn::decodeReply(text, profile().encodingOffset(), profile().encodingStep(), out));
  return out;
}

// A pool of three tokens, a clock that stands still unless moved, and a record that
// can be read back.
class TokenOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setTestClock(now);
    data.tokenCount = 3;
  }
  void TearDown() override { platform::clearTestClock(); }

  TokenLease leaseIssuedAt(const std::string& id, std::int64_t issuedAt) const {
    return TokenLease(4, 2, data.dateValue, id, "user", "127.0.0.1", issuedAt, issuedAt + 7200, "PC", "1.0");
  }
  TokenLease request(const std::string& id) const { return leaseIssuedAt(id, platform::currentTime()); }
  // hold bypasses acquireToken, so it can seed duplicates or more leases than tokenCount, and it
  // saves nothing.
  void hold(const std::string& id, std::int64_t issuedAt) { data.leases.push_back(leaseIssuedAt(id, issuedAt)); }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& l : data.leases) out.push_back(l.tokenId);
    return out;
  }
  std::string record() const { return dir.recordBytes(recordName); }
  std::string renewal(const std::string& id, std::int64_t issuedAt) const {
    return encoded(vorn::renewalText(id, data.serverIdentifier(), issuedAt));
  }

  const std::int64_t now = 1800000000;
  TempStateDirectory dir;
  Data data{"VORN Token Server", ""};
};

TEST_F(TokenOperations, GrantReturnsTheEncodedGrantTextAndSaves) {
  std::string grant;
  ASSERT_TRUE(data.acquireToken(request("A1"), grant));
  const TokenLease& lease = data.leases.back();
  EXPECT_EQ(decoded(grant), std::string("VORNGRANT-") + vorn::grantCode(lease) + "-" + serverVersion +
                                "-" + data.serverIdentifier() + "-" + std::to_string(now));
  EXPECT_NE(record().find("|A1|"), std::string::npos);
}

TEST_F(TokenOperations, FullPoolIsRefusedWithoutSaving) {
  hold("X", now - 5);
  hold("Y", now - 4);
  hold("Z", now - 3);
  std::string grant = "stale";
  // A full pool with no lease of the caller's identifier returns false before any save, and
  // acquireToken clears the output even then.
  EXPECT_FALSE(data.acquireToken(request("A1"), grant));
  EXPECT_EQ(grant, "");
  EXPECT_EQ(ids(), (std::vector<std::string>{"X", "Y", "Z"}));
  EXPECT_EQ(record(), "");
}

TEST_F(TokenOperations, SameIdentifierReplacesItsLeaseAndMovesToTheEnd) {
  hold("X", now - 5);
  hold("A1B2C3D4", now - 4);
  hold("Z", now - 3);
  std::string grant;
  // remove_if keeps X before Z, and the fresh lease is appended, so the caller's lease moves to
  // the end.
  ASSERT_TRUE(data.acquireToken(request("A1B2C3D4"), grant));
  EXPECT_EQ(ids(), (std::vector<std::string>{"X", "Z", "A1B2C3D4"}));
  EXPECT_EQ(data.leases.back().issuedAt, now);
}

TEST_F(TokenOperations, SurplusTableLosesTheCallersLeaseAndIsSaved) {
  data.tokenCount = 1;
  hold("A", now - 5);
  hold("B", now - 4);
  std::string grant;
  // Removing B leaves one lease, which still fills a pool of one, so the grant fails but the
  // removal is saved.
  EXPECT_FALSE(data.acquireToken(request("B"), grant));
  EXPECT_EQ(ids(), (std::vector<std::string>{"A"}));
  EXPECT_EQ(record().rfind("1|0|-1|1|", 0), 0u) << record();
}

TEST_F(TokenOperations, DuplicateStoredIdentifiersAreAllReplaced) {
  hold("D", now - 5);
  hold("D", now - 4);
  std::string grant;
  // remove_if drops every lease with the identifier, not just the first.
  ASSERT_TRUE(data.acquireToken(request("D"), grant));
  EXPECT_EQ(ids(), (std::vector<std::string>{"D"}));
}

TEST_F(TokenOperations, ExpiredLeasesMakeRoom) {
  hold("X", now - 9000);
  // With expiry one second in the past, the purge at the start of acquireToken must remove X and
  // free a place.
  data.leases.back().expiresAt = now - 1;
  hold("Y", now - 4);
  hold("Z", now - 3);
  std::string grant;
  EXPECT_TRUE(data.acquireToken(request("A"), grant));
  EXPECT_EQ(ids(), (std::vector<std::string>{"Y", "Z", "A"}));
}

TEST_F(TokenOperations, EmptyIdentifierIsServedAndReplacedButNeverRenewed) {
  std::string grant;
  ASSERT_TRUE(data.acquireToken(request(""), grant));
  // Moving the clock gives the second lease a different issue time, yet it still replaces the
  // first, leaving one lease.
  platform::setTestClock(now + 1);
  ASSERT_TRUE(data.acquireToken(request(""), grant));
  ASSERT_EQ(data.leases.size(), 1u);
  // renewLease rejects an empty identifier before looking at the table.
  EXPECT_FALSE(data.renewLease(renewal("", now + 1)));
}

TEST_F(TokenOperations, RenewalRules) {
  const std::string id = "A1";
  const std::string sid = data.serverIdentifier();
  const std::string v = serverVersion;
  // With no fifth field, the stream is at its end, issuedAt stays 0 and only a lease issued at 0
  // matches. std::stoll reads "12ab" and " +12" as 12, and identifiers must match exactly.
  struct Case {
    const char* name;
    std::string text;  // before encoding
    std::int64_t issuedAt;  // of the held lease
    bool renewed;
  } cases[] = {
      {"exact", vorn::renewalText(id, sid, now - 60), now - 60, true},
      {"one second off", vorn::renewalText(id, sid, now - 59), now - 60, false},
      {"other identifier", vorn::renewalText("A2", sid, now - 60), now - 60, false},
      {"wrong tag", "VORNGRANT-A1-" + v + "-" + sid + "-" + std::to_string(now - 60), now - 60, false},
      {"wrong version", "VORNRENEW-A1-VORN_v0.9.9-" + sid + "-" + std::to_string(now - 60), now - 60, false},
      {"wrong server", "VORNRENEW-A1-" + v + "-00000000-" + std::to_string(now - 60), now - 60, false},
      {"empty identifier", "VORNRENEW--" + v + "-" + sid + "-0", 0, false},
      {"no fifth field names issue time 0", "VORNRENEW-A1-" + v + "-" + sid, 0, true},
      {"no fifth field misses others", "VORNRENEW-A1-" + v + "-" + sid, now - 60, false},
      {"trailing text after the number", "VORNRENEW-A1-" + v + "-" + sid + "-12ab", 12, true},
      {"blank and sign", "VORNRENEW-A1-" + v + "-" + sid + "- +12", 12, true},
      {"beyond 2038", "VORNRENEW-A1-" + v + "-" + sid + "-4102444800", 4102444800LL, true},
      {"identifier longer than stored", vorn::renewalText("A1XXXXXXXX", sid, now - 60), now - 60, false},
  };
  // Each case starts from a single lease A1 issued at the case's time and expiring at now + 100,
  // so any change of expiry shows a renewal.
  for (const Case& c : cases) {
    data.leases.clear();
    hold(id, c.issuedAt);
    data.leases.back().expiresAt = now + 100;
    EXPECT_EQ(data.renewLease(encoded(c.text)), c.renewed) << c.name;
    // A renewal sets expiry to the current time plus the profile's renewal seconds, which these
    // tests expect to be 900.
    EXPECT_EQ(data.leases.back().expiresAt, c.renewed ? now + 900 : now + 100) << c.name;
  }
}

TEST_F(TokenOperations, RenewalReplacesTheExpiryAndSaves) {
  hold("A1", now - 600);
  ASSERT_TRUE(data.renewLease(renewal("A1", now - 600)));
  EXPECT_EQ(data.leases[0].expiresAt, now + 900);  // shorter than the 2-hour grant
  EXPECT_NE(record().find(std::to_string(now + 900)), std::string::npos);
}

TEST_F(TokenOperations, ExpiredLeaseCannotBeRenewed) {
  hold("A1", now - 8000);
  data.leases[0].expiresAt = now - 1;
  // The purge runs before the lookup, so the expired lease is gone and the renewal finds nothing.
  EXPECT_FALSE(data.renewLease(renewal("A1", now - 8000)));
  EXPECT_TRUE(data.leases.empty());
}

TEST_F(TokenOperations, UnreadableIssueTimeFailsTheRequest) {
  const std::string head = std::string("VORNRENEW-A1-") + serverVersion + "-" + data.serverIdentifier() + "-";
  hold("A1", now);
  // std::stoll throws std::invalid_argument when no digits start the field, and std::out_of_range
  // at 9223372036854775808, one above the int64 maximum. The throw comes before any save, so the
  // record stays empty.
  EXPECT_THROW(data.renewLease(encoded(head + "ab")), std::invalid_argument);
  EXPECT_THROW(data.renewLease(encoded(head + "9223372036854775808")), std::out_of_range);
  EXPECT_EQ(record(), "");
}

TEST_F(TokenOperations, TextNotInTheEncodedFormRenewsNothing) {
  hold("A1", now);
  // The empty text decodes to an empty string that fails the tag check; "A" and "%41" have odd
  // length; "Zz", "aA" and "1a" break the letter ranges.
  for (const char* text : {"", "A", "Zz", "aA", "1a", "%41"}) EXPECT_FALSE(data.renewLease(text)) << text;
}

// Grants, renewals and status walks from several threads at once never break the
// table's invariants, and the record always matches the table.
TEST_F(TokenOperations, ConcurrentOperationsKeepTheInvariants) {
  platform::clearTestClock();
  data.tokenCount = 8;
  std::atomic<bool> broken{false};
  auto worker = [&](int seed) {
    for (int round = 0; round < 300; ++round) {
      // Twelve identifiers compete for eight tokens, so grants are refused as well as replaced.
      const std::string id = "T" + std::to_string((seed * 7 + round) % 12);
      std::string grant;
      if (data.acquireToken(request(id), grant)) {
        std::string text = decoded(grant);
        // The issue time is the last dash-separated field of the grant text.
        const std::int64_t issuedAt = std::stoll(text.substr(text.rfind('-') + 1));
        data.renewLease(renewal(id, issuedAt));
      }
      // The checks hold data.lock and purge first, so they see the table as a grant would.
      std::lock_guard<std::recursive_mutex> guard(data.lock);
      data.purgeExpired();
      std::set<std::string> seen;
      for (const auto& l : data.leases) {
        if (!seen.insert(l.tokenId).second) broken = true;
      }
      if (static_cast<int>(data.leases.size()) > data.tokenCount) broken = true;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(worker, i);
  for (auto& t : threads) t.join();
  EXPECT_FALSE(broken.load());

  // A second Data built with the same arguments must list the same leases in the same order, which
  // ties the last save to the final table.
  Data reloaded{"VORN Token Server", ""};
  ASSERT_EQ(reloaded.leases.size(), data.leases.size());
  for (size_t i = 0; i < data.leases.size(); ++i) {
    EXPECT_EQ(reloaded.leases[i].tokenId, data.leases[i].tokenId);
    EXPECT_EQ(reloaded.leases[i].expiresAt, data.leases[i].expiresAt);
  }
}

}  // namespace
