#include "tokens/token_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "policy/policy_parser.h"
#include "state/data.h"
#include "state/profile.h"
#include "tests/support/fault_store.h"
#include "tests/support/test_state.h"
#include "tokens/grant_text.h"
#include "tokens/reply_encoding.h"

namespace {

const char* const storeBase = "VORN Token Server";
const char* const recordName = "vorn_token_server";

std::string encoded(const std::string& text) {
  return vorn::encodeReply(text, vorn::profile().encodingOffset(), vorn::profile().encodingStep());
}

std::string decoded(const std::string& text) {
  std::string out;
  EXPECT_TRUE(vorn::decodeReply(text, vorn::profile().encodingOffset(), vorn::profile().encodingStep(), out));
  return out;
}

// A pool of three tokens, a clock that stands still unless moved, and a record that
// can be read back. The leases a test holds before its first operation are the ones the
// stored state hands to the table when it is built.
class TokenOperations : public ::testing::Test {
 protected:
  void SetUp() override { platform::setTestClock(now); }
  void TearDown() override { platform::clearTestClock(); }

  vorn::TokenLease leaseIssuedAt(const std::string& id, std::int64_t issuedAt) const {
    return vorn::TokenLease(4, 2, 0, id, "user", "127.0.0.1", issuedAt, issuedAt + 7200, "PC", "1.0");
  }
  vorn::TokenLease request(const std::string& id) const { return leaseIssuedAt(id, platform::currentTime()); }
  void hold(const std::string& id, std::int64_t issuedAt, std::int64_t expiresAt = 0) {
    ASSERT_EQ(table_, nullptr) << "leases are held before the table is built";
    stored.push_back(leaseIssuedAt(id, issuedAt));
    if (expiresAt != 0) stored.back().expiresAt = expiresAt;
  }
  // Builds the table on the first call, from a record of `pool` tokens and the held
  // leases.
  vorn::TokenTable& table() {
    if (!table_) {
      FaultStore seed;
      Data seeded(storeBase, "", seed);
      seeded.tokenCount = pool;
      EXPECT_TRUE(seeded.saveState(stored));
      store.place(recordName, platform::RecordKind::state,
                  *seed.visible(recordName, platform::RecordKind::state));
      data_ = std::make_unique<Data>(storeBase, "", store);
      table_ = std::make_unique<vorn::TokenTable>(*data_, data_->takeLoadedLeases());
    }
    return *table_;
  }
  std::vector<vorn::TokenLease> leases() {
    std::vector<vorn::TokenLease> out;
    table().read(false, [&](const vorn::LeaseList& held) { out = held.toVector(); });
    return out;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& l : leases()) out.push_back(l.tokenId);
    return out;
  }
  // The record as the table last wrote it, or "" when it never wrote one.
  std::string record() const {
    return store.writes() == 0 ? "" : *store.visible(recordName, platform::RecordKind::state);
  }
  std::string renewal(const std::string& id, std::int64_t issuedAt) {
    return encoded(vorn::renewalText(id, table().serverIdentifier(), issuedAt));
  }

  const std::int64_t now = 1800000000;
  int pool = 3;
  std::vector<vorn::TokenLease> stored;
  FaultStore store;

 private:
  std::unique_ptr<Data> data_;
  std::unique_ptr<vorn::TokenTable> table_;
};

TEST_F(TokenOperations, GrantReturnsTheEncodedGrantTextAndSaves) {
  std::string grant;
  ASSERT_TRUE(table().acquireToken(request("A1"), grant));
  const vorn::TokenLease lease = leases().back();
  EXPECT_EQ(decoded(grant), std::string("VORNGRANT-") + vorn::grantCode(lease) + "-" + serverVersion +
                                "-" + table().serverIdentifier() + "-" + std::to_string(now));
  EXPECT_NE(record().find("|A1|"), std::string::npos);
}

TEST_F(TokenOperations, FullPoolIsRefusedWithoutSaving) {
  hold("X", now - 5);
  hold("Y", now - 4);
  hold("Z", now - 3);
  std::string grant = "stale";
  EXPECT_FALSE(table().acquireToken(request("A1"), grant));
  EXPECT_EQ(grant, "");
  EXPECT_EQ(ids(), (std::vector<std::string>{"X", "Y", "Z"}));
  EXPECT_EQ(record(), "");
}

TEST_F(TokenOperations, SameIdentifierReplacesItsLeaseAndMovesToTheEnd) {
  hold("X", now - 5);
  hold("A1B2C3D4", now - 4);
  hold("Z", now - 3);
  std::string grant;
  ASSERT_TRUE(table().acquireToken(request("A1B2C3D4"), grant));
  EXPECT_EQ(ids(), (std::vector<std::string>{"X", "Z", "A1B2C3D4"}));
  EXPECT_EQ(leases().back().issuedAt, now);
}

TEST_F(TokenOperations, SurplusTableLosesTheCallersLeaseAndIsSaved) {
  pool = 1;
  hold("A", now - 5);
  hold("B", now - 4);
  std::string grant;
  EXPECT_FALSE(table().acquireToken(request("B"), grant));
  EXPECT_EQ(ids(), (std::vector<std::string>{"A"}));
  EXPECT_EQ(record().rfind("1|0|-1|1|", 0), 0u) << record();
}

TEST_F(TokenOperations, DuplicateStoredIdentifiersAreAllReplaced) {
  hold("D", now - 5);
  hold("D", now - 4);
  std::string grant;
  ASSERT_TRUE(table().acquireToken(request("D"), grant));
  EXPECT_EQ(ids(), (std::vector<std::string>{"D"}));
}

TEST_F(TokenOperations, ExpiredLeasesMakeRoom) {
  hold("X", now - 9000, now - 1);
  hold("Y", now - 4);
  hold("Z", now - 3);
  std::string grant;
  EXPECT_TRUE(table().acquireToken(request("A"), grant));
  EXPECT_EQ(ids(), (std::vector<std::string>{"Y", "Z", "A"}));
}

TEST_F(TokenOperations, EmptyIdentifierIsServedAndReplacedButNeverRenewed) {
  std::string grant;
  ASSERT_TRUE(table().acquireToken(request(""), grant));
  platform::setTestClock(now + 1);
  ASSERT_TRUE(table().acquireToken(request(""), grant));
  ASSERT_EQ(leases().size(), 1u);
  EXPECT_FALSE(table().renewLease(renewal("", now + 1)));
}

TEST_F(TokenOperations, RenewalRules) {
  const std::string id = "A1";
  const std::string sid = table().serverIdentifier();
  const std::string v = serverVersion;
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
  for (const Case& c : cases) {
    FaultStore caseStore;
    Data data(storeBase, "", caseStore);
    data.tokenCount = 3;
    vorn::TokenLease held = leaseIssuedAt(id, c.issuedAt);
    held.expiresAt = now + 100;
    data.saveState(std::vector<vorn::TokenLease>{held});
    Data loaded(storeBase, "", caseStore);
    vorn::TokenTable caseTable(loaded, loaded.takeLoadedLeases());
    const std::string renewalText = c.text;
    EXPECT_EQ(caseTable.renewLease(encoded(renewalText)), c.renewed) << c.name;
    caseTable.read(false, [&](const vorn::LeaseList& after) {
      EXPECT_EQ(std::prev(after.end())->expiresAt, c.renewed ? now + 900 : now + 100) << c.name;
    });
  }
}

TEST_F(TokenOperations, RenewalReplacesTheExpiryAndSaves) {
  hold("A1", now - 600);
  ASSERT_TRUE(table().renewLease(renewal("A1", now - 600)));
  EXPECT_EQ(leases()[0].expiresAt, now + 900);  // shorter than the 2-hour grant
  EXPECT_NE(record().find(std::to_string(now + 900)), std::string::npos);
}

TEST_F(TokenOperations, ExpiredLeaseCannotBeRenewed) {
  hold("A1", now - 8000, now - 1);
  EXPECT_FALSE(table().renewLease(renewal("A1", now - 8000)));
  EXPECT_TRUE(leases().empty());
}

TEST_F(TokenOperations, UnreadableIssueTimeFailsTheRequest) {
  hold("A1", now);
  const std::string head = std::string("VORNRENEW-A1-") + serverVersion + "-" + table().serverIdentifier() + "-";
  EXPECT_THROW(table().renewLease(encoded(head + "ab")), std::invalid_argument);
  EXPECT_THROW(table().renewLease(encoded(head + "9223372036854775808")), std::out_of_range);
  EXPECT_EQ(record(), "");
}

TEST_F(TokenOperations, TextNotInTheEncodedFormRenewsNothing) {
  hold("A1", now);
  for (const char* text : {"", "A", "Zz", "aA", "1a", "%41"}) EXPECT_FALSE(table().renewLease(text)) << text;
  EXPECT_EQ(record(), "");
}

TEST_F(TokenOperations, ReleaseRemovesEveryLeaseOfTheCutIdentifierAndSaves) {
  hold("A1B2C3D4", now - 5);
  hold("X", now - 4);
  hold("A1B2C3D4", now - 3);
  EXPECT_EQ(table().release("NONE"), 0u);
  EXPECT_EQ(record(), "") << "nothing released, nothing saved";
  EXPECT_EQ(table().release("A1B2C3D4EXTRA"), 2u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"X"}));
  EXPECT_EQ(record().find("A1B2C3D4"), std::string::npos) << record();
  EXPECT_NE(record().find("|X|"), std::string::npos) << record();
}

// A grant whose save fails is still answered (clients' work depends on the token), and
// the table holds it; what survives a power cut is every grant saved before.
TEST_F(TokenOperations, FailedSaveStillGrantsAndOnlyDurableGrantsSurviveAPowerCut) {
  std::string grant;
  ASSERT_TRUE(table().acquireToken(request("A"), grant));
  store.failFlush(1);
  EXPECT_TRUE(table().acquireToken(request("B"), grant));
  EXPECT_EQ(ids(), (std::vector<std::string>{"A", "B"}));

  store.powerCut();
  Data restarted(storeBase, "", store);
  vorn::TokenTable afterCut(restarted, restarted.takeLoadedLeases());
  afterCut.read(false, [](const vorn::LeaseList& held) {
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.begin()->tokenId, "A");
  });
}

// No grant returns before the flush that covers it has returned.
TEST_F(TokenOperations, AGrantWaitsForTheFlushThatCoversIt) {
  table();
  store.holdFlushes();
  std::atomic<bool> returned{false};
  std::thread client([&] {
    std::string grant;
    table().acquireToken(request("A"), grant);
    returned = true;
  });
  ASSERT_TRUE(store.waitForHeldFlush());
  EXPECT_FALSE(returned.load()) << "the grant returned while its flush was still running";
  EXPECT_EQ(ids(), (std::vector<std::string>{"A"})) << "the table is not held during the flush";
  store.letFlushesGo();
  client.join();
  EXPECT_TRUE(returned.load());
}

// After a failed save the journal is not trusted: the next save writes a whole record.
// The failure is reported once when it begins and once when saving works again.
TEST_F(TokenOperations, AFailedFlushIsReportedAndFollowedByAWholeRecord) {
  pool = 10;
  std::string grant;
  ASSERT_TRUE(table().acquireToken(request("A"), grant));  // the first save: a whole record
  ASSERT_TRUE(table().acquireToken(request("B"), grant));  // a journal entry
  EXPECT_EQ(table().statistics().snapshots, 1u);
  EXPECT_FALSE(table().savingFailedSince());

  testing::internal::CaptureStdout();
  store.failFlush(1);
  EXPECT_TRUE(table().acquireToken(request("C"), grant)) << "the grant is still made";
  platform::setTestClock(now + 5);
  store.failFlush(1);
  EXPECT_TRUE(table().acquireToken(request("D"), grant));
  EXPECT_EQ(table().savingFailedSince(), now) << "since the first failure";
  const bool grantedAfter = table().acquireToken(request("E"), grant);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(grantedAfter);

  EXPECT_FALSE(table().savingFailedSince());
  EXPECT_EQ(table().statistics().failures, 2u);
  EXPECT_EQ(table().statistics().snapshots, 2u) << "the save after the failures is a whole record";
  const auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("cannot be saved (flush vorn_token_server: failed as the test asked)"), 1u) << log;
  EXPECT_EQ(count("saved again"), 1u) << log;

  store.powerCut();
  Data restarted(storeBase, "", store);
  EXPECT_EQ(restarted.takeLoadedLeases().size(), 5u);
}

// A power cut after any number of grants loses none that were acknowledged while saving
// worked.
TEST_F(TokenOperations, PowerCutAtAnyPointKeepsEveryAcknowledgedGrant) {
  pool = 20;
  for (int cutAfter = 0; cutAfter <= 12; ++cutAfter) {
    FaultStore cutStore;
    {
      Data data(storeBase, "", cutStore);
      data.tokenCount = pool;
      vorn::TokenTable cutTable(data, {});
      for (int i = 0; i < cutAfter; ++i) {
        std::string grant;
        ASSERT_TRUE(cutTable.acquireToken(request("G" + std::to_string(i)), grant));
      }
    }
    cutStore.powerCut();
    Data restarted(storeBase, "", cutStore);
    EXPECT_EQ(restarted.takeLoadedLeases().size(), static_cast<std::size_t>(cutAfter))
        << "cut after " << cutAfter << " grants";
  }
}

// A crash cuts the Nth write short, whatever it was (the first record, a journal
// append): every grant acknowledged before it is found by the next load, and the grant
// whose save was cut is there or not, but nothing else is.
TEST_F(TokenOperations, ACrashAtAnyWriteKeepsEveryAcknowledgedGrant) {
  for (std::size_t cutAt = 1; cutAt <= 12; ++cutAt) {
    for (std::size_t kept : {std::size_t{0}, std::size_t{5}, std::size_t{40}}) {
      FaultStore crashStore;
      std::vector<std::string> acknowledged;
      {
        Data data(storeBase, "", crashStore);
        data.tokenCount = 50;
        vorn::TokenTable crashTable(data, {});
        crashStore.tearWrite(cutAt, kept);
        testing::internal::CaptureStdout();
        // The process dies at the cut: nothing it does after it reaches the store.
        for (int i = 0; crashStore.writes() < cutAt; ++i) {
          const std::string id = "G" + std::to_string(i);
          std::string grant;
          const bool granted = crashTable.acquireToken(request(id), grant);
          if (granted && crashStore.writes() < cutAt) acknowledged.push_back(id);
        }
        testing::internal::GetCapturedStdout();
      }
      crashStore.powerCut();
      Data restarted(storeBase, "", crashStore);
      std::set<std::string> loaded;
      for (const vorn::TokenLease& l : restarted.takeLoadedLeases()) loaded.insert(l.tokenId);
      for (const std::string& id : acknowledged) {
        EXPECT_EQ(loaded.count(id), 1u) << id << " lost; cut at write " << cutAt << " keeping "
                                        << kept << " bytes";
      }
      EXPECT_LE(loaded.size(), acknowledged.size() + 1) << "cut at write " << cutAt;
    }
  }
}

// Grants, renewals and status walks from several threads at once never break the
// table's invariants, and the record always matches the table.
TEST_F(TokenOperations, ConcurrentOperationsKeepTheInvariants) {
  platform::clearTestClock();
  pool = 8;
  vorn::TokenTable& shared = table();
  std::atomic<bool> broken{false};
  auto worker = [&](int seed) {
    for (int round = 0; round < 300; ++round) {
      const std::string id = "T" + std::to_string((seed * 7 + round) % 12);
      std::string grant;
      if (shared.acquireToken(request(id), grant)) {
        std::string text = decoded(grant);
        const std::int64_t issuedAt = std::stoll(text.substr(text.rfind('-') + 1));
        shared.renewLease(encoded(vorn::renewalText(id, shared.serverIdentifier(), issuedAt)));
      }
      shared.read(true, [&](const vorn::LeaseList& held) {
        std::set<std::string> seen;
        for (const auto& l : held) {
          if (!seen.insert(l.tokenId).second) broken = true;
        }
        if (static_cast<int>(held.size()) > pool) broken = true;
      });
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(worker, i);
  for (auto& t : threads) t.join();
  EXPECT_FALSE(broken.load());

  Data reloaded(storeBase, "", store);
  const std::vector<vorn::TokenLease> saved = reloaded.takeLoadedLeases().toVector();
  const std::vector<vorn::TokenLease> held = leases();
  ASSERT_EQ(saved.size(), held.size());
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(saved[i].tokenId, held[i].tokenId);
    EXPECT_EQ(saved[i].expiresAt, held[i].expiresAt);
  }
}

// Grants from several threads while the policy is replaced again and again: no grant is
// ever made against the rule in force, whichever policy that is.
TEST_F(TokenOperations, ConcurrentGrantsKeepThePolicyWhileItIsReplaced) {
  platform::clearTestClock();
  // Leases of others, so that counting them for a new policy takes a while, during
  // which grants go on.
  const int leasesOfOthers = 20000;
  for (int i = 0; i < leasesOfOthers; ++i) hold("H" + std::to_string(i), now);
  pool = leasesOfOthers + 8;
  vorn::TokenTable& shared = table();
  const auto rulesOf = [](const std::string& text) {
    vorn::policy::ParsedPolicy parsed = vorn::policy::parsePolicy(text);
    EXPECT_TRUE(parsed.errors.empty());
    return std::make_shared<const vorn::policy::SeatRules>(std::move(parsed.policy), text);
  };
  // Group g never holds more than 3: 2 under the first policy, 3 under the second; the
  // second also counts group f, whose leases come and go freely.
  const auto tight = rulesOf("GROUP g g\nMAX 2 GROUP g\n");
  const auto loose = rulesOf("GROUP g g\nGROUP f f\nMAX 9000 GROUP f\nMAX 3 GROUP g\n"
                             "RESERVE 2 GROUP g\nMAX 9000 EACH_USER\n");
  shared.applyPolicy(tight);
  std::atomic<bool> broken{false};
  std::atomic<bool> replaced{false};
  // Each worker grants until the last policy has been counted while it granted.
  auto worker = [&](int seed) {
    std::minstd_rand random(static_cast<unsigned>(seed + 1));
    for (int round = 0; round < 300 || !replaced; ++round) {
      vorn::TokenLease asking = request("T" + std::to_string(random() % 12));
      // An identifier changes hands between the groups and others at random, so that
      // what each group holds wanders.
      const char* logins[] = {"g", "f", "o"};
      asking.login = logins[random() % 3];
      std::string grant;
      shared.acquireToken(asking, grant);
      if (round % 25 != 0) continue;
      shared.read(true, [&](const vorn::LeaseList& held) {
        int ofGroup = 0;
        for (const auto& l : held) ofGroup += l.login == "g" ? 1 : 0;
        if (ofGroup > 3 || static_cast<int>(held.size()) > pool) broken = true;
      });
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(worker, i);
  for (int k = 0; k < 10; ++k) shared.applyPolicy(k % 2 == 0 ? loose : tight);
  shared.applyPolicy(loose);
  replaced = true;
  for (auto& t : threads) t.join();
  EXPECT_FALSE(broken.load());
  // The counts of the policy in force, made while grants went on, are those of the
  // leases held.
  const vorn::PolicyInForce inForce = shared.policyInForce();
  std::uint64_t ofF = 0, ofG = 0;
  for (const auto& l : leases()) {
    ofF += l.login == "f" ? 1 : 0;
    ofG += l.login == "g" ? 1 : 0;
  }
  EXPECT_EQ(inForce.holdings[0].tokens, ofF);
  EXPECT_EQ(inForce.holdings[1].tokens, ofG);
  EXPECT_EQ(inForce.holdings[3].tokens, leases().size());
}

class PurgeTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::setTestClock(now); }
  void TearDown() override { platform::clearTestClock(); }
  void addLease(const char* id, std::int64_t expiresAt) {
    state.hold(vorn::TokenLease(4, 2, 0, id, "", "", now - 10, expiresAt, "", ""));
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& l : state.leases()) out.push_back(l.tokenId);
    return out;
  }
  const std::int64_t now = 1800000000;
  TestState state;
};

TEST_F(PurgeTest, ExpiryEqualToNowSurvivesUntilTheNextSecond) {
  addLease("A", now);
  EXPECT_EQ(state.table().purgeExpired(), 1);
  platform::setTestClock(now + 1);
  EXPECT_EQ(state.table().purgeExpired(), 0);
}

TEST_F(PurgeTest, RemovesConsecutiveExpiredLeasesAndKeepsOrder) {
  addLease("A", now + 5);
  addLease("B", now - 1);
  addLease("C", now - 2);
  addLease("D", now + 1);
  addLease("E", 0);
  EXPECT_EQ(state.table().purgeExpired(), 2);
  EXPECT_EQ(ids(), (std::vector<std::string>{"A", "D"}));
}

TEST_F(PurgeTest, NeverSaves) {
  addLease("A", now - 1);
  state.table().purgeExpired();
  EXPECT_EQ(state.store.writes(), 0u);
}

}  // namespace

namespace {

// Commit times land in buckets a quarter of a power of two wide; a quantile reads the
// upper bound of its bucket, never less than the time itself.
TEST(CommitStatistics, QuantilesAreTheBoundsOfTheirBuckets) {
  struct Case {
    std::uint64_t microseconds;
    double bound;
  } cases[] = {{0, 1}, {1, std::exp2(0.25)}, {2, std::exp2(1.25)}, {300, std::exp2(33 / 4.0)},
               {1000000000000, std::exp2(99 / 4.0)}};
  for (const Case& c : cases) {
    vorn::CommitStatistics statistics;
    statistics.addTime(c.microseconds);
    EXPECT_DOUBLE_EQ(statistics.timeQuantile(0.5), c.bound) << c.microseconds;
  }
  vorn::CommitStatistics mixed;
  for (int i = 0; i < 98; ++i) mixed.addTime(100);
  mixed.addTime(5000);
  mixed.addTime(5000);
  EXPECT_LT(mixed.timeQuantile(0.5), 130);
  EXPECT_GE(mixed.timeQuantile(0.99), 5000);
  EXPECT_EQ(mixed.since(mixed).timeQuantile(0.5), 0) << "nothing between a figure and itself";
}

}  // namespace
