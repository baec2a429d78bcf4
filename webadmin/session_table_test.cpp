/*
 * Tests of SessionTable, with every time given as an offset from one fixed sign-in instant, so no
 * test waits on a real clock. They cover fresh 64-digit lowercase hex ids and tokens, lookups by
 * the exact id alone, and ends at the idle limit and at the lifetime to the instant. They also
 * cover activity against a refresh, end and endAllOf, and eviction at maxSessions after ended
 * sessions are swept.
 */
#include "webadmin/session_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vorn::webadmin {
namespace {

using std::chrono::seconds;

const WallClock::time_point signIn = WallClock::time_point(seconds(1797109200));

bool isLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// 50 sign-ins give 100 secrets, and all must be distinct, ids and tokens together, so no id
// repeats a token either.
TEST(SessionTable, EverySignInGetsFreshIdAndTokenOf64HexDigits) {
  SessionTable table;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const Session s = table.start("alice", Role::admin, "stamp-1", signIn);
    for (const std::string& secret : {s.id, s.csrfToken}) {
      EXPECT_EQ(secret.size(), 64u) << secret;
      EXPECT_TRUE(isLowerHex(secret)) << secret;
      EXPECT_TRUE(seen.insert(secret).second) << "repeated: " << secret;
    }
  }
  // None has ended and 50 is below maxSessions, so every one is still kept.
  EXPECT_EQ(table.size(), 50u);
}

TEST(SessionTable, FindGivesTheSessionAsStartedAndNothingForOtherIds) {
  SessionTable table;
  const Session started = table.start("alice", Role::operator_, "stamp-1", signIn);
  table.start("bob", Role::viewer, "stamp-2", signIn);

  const auto found = table.find(started.id, signIn + seconds(1), false);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->account, "alice");
  EXPECT_EQ(found->role, Role::operator_);
  EXPECT_EQ(found->accountStamp, "stamp-1");
  EXPECT_EQ(found->csrfToken, started.csrfToken);
  EXPECT_EQ(found->signedInAt, signIn);

  // Each of these hashes to another key than the id, so none reaches the session, the token
  // included.
  std::string oneDigitOff = started.id;
  oneDigitOff.back() = oneDigitOff.back() == '0' ? '1' : '0';
  for (const std::string& other : {std::string(), oneDigitOff, started.id.substr(0, 63),
                                   started.id + "0", started.csrfToken}) {
    // Passing true on a failed lookup must change nothing: both sessions remain.
    EXPECT_FALSE(table.find(other, signIn + seconds(1), true).has_value()) << other;
  }
  EXPECT_EQ(table.size(), 2u);
}

// Each ends a session at the exact instant its limit is reached, and not a moment before.
TEST(SessionTable, EndsAtExactlyTheIdleLimitAndTheLifetime) {
  SessionTable table;
  const Session s = table.start("alice", Role::admin, "stamp", signIn);
  // With the 30-minute limit the session is found at 29:59 and ended at 30:00.
  const auto idleEnd = signIn + sessionIdleLimit;
  EXPECT_TRUE(table.find(s.id, idleEnd - seconds(1), false).has_value());
  EXPECT_FALSE(table.find(s.id, idleEnd, false).has_value());
  // Once found ended, it is forgotten: an earlier clock does not bring it back.
  EXPECT_FALSE(table.find(s.id, signIn, false).has_value());
  // The lookup that found it ended also erased it.
  EXPECT_EQ(table.size(), 0u);

  // Activity every 29 minutes keeps a session alive until the lifetime ends it.
  const Session busy = table.start("alice", Role::admin, "stamp", signIn);
  const auto lifetimeEnd = signIn + sessionLifetime;
  auto now = signIn;
  // Steps of 29 minutes reach 464 minutes; the next would pass 479:59, so the loop stops. The find
  // at 479:59 is then within the idle limit.
  while (now + sessionIdleLimit - seconds(60) < lifetimeEnd - seconds(1)) {
    now += sessionIdleLimit - seconds(60);
    ASSERT_TRUE(table.find(busy.id, now, true).has_value());
  }
  EXPECT_TRUE(table.find(busy.id, lifetimeEnd - seconds(1), true).has_value());
  // Active one second before, it still ends here, because the lifetime has run out.
  EXPECT_FALSE(table.find(busy.id, lifetimeEnd, true).has_value());
}

TEST(SessionTable, OnlyActivityRestartsTheIdleTime) {
  SessionTable table;
  const Session s = table.start("alice", Role::admin, "stamp", signIn);
  const auto later = signIn + seconds(600);

  // A page's own refresh: the session is there, its idle time runs on.
  const auto refreshed = table.find(s.id, later, false);
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(refreshed->lastActiveAt, signIn);
  // The refresh left lastActiveAt at signIn, so the session ends 30 minutes after it, not after
  // the refresh at 600 s.
  EXPECT_FALSE(table.find(s.id, signIn + sessionIdleLimit, false).has_value());

  const Session t = table.start("alice", Role::admin, "stamp", signIn);
  const auto active = table.find(t.id, later, true);
  ASSERT_TRUE(active.has_value());
  // Activity at 600 s moves the idle end to 40 minutes after signIn.
  EXPECT_EQ(active->lastActiveAt, later);
  EXPECT_TRUE(table.find(t.id, later + sessionIdleLimit - seconds(1), false).has_value());
  EXPECT_FALSE(table.find(t.id, later + sessionIdleLimit, false).has_value());
}

TEST(SessionTable, EndAndEndAllOfEndOnlyTheirSessions) {
  SessionTable table;
  const Session alice1 = table.start("alice", Role::admin, "a", signIn);
  const Session alice2 = table.start("alice", Role::admin, "a", signIn);
  const Session bob = table.start("bob", Role::viewer, "b", signIn);
  const Session alicia = table.start("alice2", Role::viewer, "c", signIn);
  const auto now = signIn + seconds(1);

  // An id with an extra digit and an empty id both match no session, so all four remain.
  table.end(bob.id + "0");  // no such session
  table.end("");
  EXPECT_EQ(table.size(), 4u);

  table.endAllOf("alice");
  EXPECT_FALSE(table.find(alice1.id, now, false).has_value());
  EXPECT_FALSE(table.find(alice2.id, now, false).has_value());
  EXPECT_TRUE(table.find(bob.id, now, false).has_value());
  EXPECT_TRUE(table.find(alicia.id, now, false).has_value());

  table.end(bob.id);
  EXPECT_FALSE(table.find(bob.id, now, false).has_value());
  EXPECT_TRUE(table.find(alicia.id, now, false).has_value());
  EXPECT_EQ(table.size(), 1u);
}

// Sessions started a second apart; a sign-in past the limit ends the one whose last
// activity is oldest, which is not always the oldest sign-in.
TEST(SessionTable, SignInPastTheLimitEndsTheLeastRecentlyActive) {
  // Session i starts at signIn + i seconds. At signIn + 1000 s none has idled 30 minutes, so the
  // sweep removes nothing and eviction must choose.
  SessionTable table;
  std::vector<Session> sessions;
  for (std::size_t i = 0; i < maxSessions; ++i) {
    sessions.push_back(table.start("user" + std::to_string(i), Role::viewer, "s",
                                   signIn + seconds(i)));
  }
  auto now = signIn + seconds(maxSessions);
  ASSERT_TRUE(table.find(sessions[0].id, now, true).has_value());   // activity
  // Session 1 keeps lastActiveAt at signIn + 1 s, the oldest once session 0 has been made active
  // at `now`.
  ASSERT_TRUE(table.find(sessions[1].id, now, false).has_value());  // only a refresh

  table.start("newcomer", Role::viewer, "s", now);
  EXPECT_EQ(table.size(), maxSessions);
  EXPECT_TRUE(table.find(sessions[0].id, now, false).has_value());
  EXPECT_FALSE(table.find(sessions[1].id, now, false).has_value());
  EXPECT_TRUE(table.find(sessions[2].id, now, false).has_value());

  table.start("another", Role::viewer, "s", now);
  // With session 1 gone the oldest activity is session 2's, at signIn + 2 s.
  EXPECT_FALSE(table.find(sessions[2].id, now, false).has_value());
  EXPECT_TRUE(table.find(sessions[3].id, now, false).has_value());
  EXPECT_EQ(table.size(), maxSessions);
}

// A session at the end of its lifetime was active more recently than any other: a
// sign-in must forget it, not end the least recently active of the live ones.
TEST(SessionTable, SignInForgetsEndedSessionsBeforeEndingALiveOne) {
  // `old` is active every 20 minutes and last at one second before its lifetime ends, later than
  // the 999 live sessions at 10 minutes before it. At lifetimeEnd + 1 s only the sweep removes it,
  // and with 999 left no live session is evicted.
  SessionTable table;
  const Session old = table.start("old", Role::viewer, "s", signIn);
  const auto lifetimeEnd = signIn + sessionLifetime;
  for (auto t = signIn; t < lifetimeEnd; t += std::chrono::minutes(20)) {
    ASSERT_TRUE(table.find(old.id, t, true).has_value());
  }
  ASSERT_TRUE(table.find(old.id, lifetimeEnd - seconds(1), true).has_value());

  std::vector<Session> live;
  for (std::size_t i = 1; i < maxSessions; ++i) {
    live.push_back(table.start("user" + std::to_string(i), Role::viewer, "s",
                               lifetimeEnd - std::chrono::minutes(10)));
  }
  const auto now = lifetimeEnd + seconds(1);
  table.start("newcomer", Role::viewer, "s", now);
  EXPECT_EQ(table.size(), maxSessions);
  for (const Session& s : live) ASSERT_TRUE(table.find(s.id, now, false).has_value());
  EXPECT_FALSE(table.find(old.id, now, false).has_value());
}

}  // namespace
}  // namespace vorn::webadmin
