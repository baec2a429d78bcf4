/*
 * Keeps the signed-in sessions in a map keyed by the BLAKE2b hash of each id, under one mutex.
 * start first sweeps out ended sessions and, if maxSessions still remain, drops the least recently
 * active one before inserting. find, end and endAllOf look up or remove sessions under the same
 * lock, and find forgets any session it finds ended. Ids and anti-forgery tokens both come from
 * randomToken's 32 random bytes in hex.
 */
#include "webadmin/session_table.h"

#include <sodium.h>

#include <algorithm>
#include <iterator>

#include "webadmin/sodium_ready.h"

namespace vorn::webadmin {
namespace {

// The map key of an id: its BLAKE2b hash. A lookup compares hashes of what the client
// sent, whose timing says at most how a hash begins, not how any id does.
std::string idKey(const std::string& id) {
  prepareSodium();
  unsigned char hash[crypto_generichash_BYTES];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(id.data()),
                     id.size(), nullptr, 0);
  return std::string(reinterpret_cast<const char*>(hash), sizeof hash);
}

// The >= ends a session at the limit's exact instant: signed in at t and last active at t+25min,
// it ends at t+55min, unless t+8h comes first.
bool hasEnded(const Session& session, WallClock::time_point now) {
  return now >= session.signedInAt + sessionLifetime ||
         now >= session.lastActiveAt + sessionIdleLimit;
}

// A hash match is checked against the kept id too, so only the exact id reaches its session.
bool sameId(const std::string& sent, const std::string& kept) {
  // The ids' length is public (always 64 digits); only their content must not leak.
  return sent.size() == kept.size() && sodium_memcmp(sent.data(), kept.data(), sent.size()) == 0;
}

}  // namespace

std::string randomToken() {
  prepareSodium();
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  // One byte more than the 64 digits, for the terminator sodium_bin2hex writes; the returned
  // string leaves it out.
  char hex[2 * sizeof bytes + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return std::string(hex, 2 * sizeof bytes);
}

Session SessionTable::start(const std::string& account, Role role,
                            const std::string& accountStamp, WallClock::time_point now) {
  Session session;
  session.id = randomToken();
  session.account = account;
  session.role = role;
  session.accountStamp = accountStamp;
  session.csrfToken = randomToken();
  session.signedInAt = now;
  session.lastActiveAt = now;
  // Hashed before the lock is taken, so the mutex is not held while hashing.
  const std::string key = idKey(session.id);

  platform::MutexLock lock(mutex_);
  // Sweeping first lets ended sessions go before any eviction, so a live session is never evicted
  // while an ended one is still held.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = hasEnded(it->second, now) ? sessions_.erase(it) : std::next(it);
  }
  // After the sweep at most one removal is needed: the table then holds maxSessions - 1 and the
  // new session brings it back to maxSessions.
  if (sessions_.size() >= maxSessions) {
    const auto leastRecent = std::min_element(
        sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
          return a.second.lastActiveAt < b.second.lastActiveAt;
        });
    sessions_.erase(leastRecent);
  }
  sessions_.emplace(key, session);
  return session;
}

std::optional<Session> SessionTable::find(const std::string& id, WallClock::time_point now,
                                          bool isActivity) {
  const std::string key = idKey(id);
  platform::MutexLock lock(mutex_);
  const auto found = sessions_.find(key);
  if (found == sessions_.end() || !sameId(id, found->second.id)) return std::nullopt;
  if (hasEnded(found->second, now)) {
    sessions_.erase(found);
    return std::nullopt;
  }
  // A clock set back must not make a session's activity lie in its future.
  if (isActivity) found->second.lastActiveAt = std::max(found->second.lastActiveAt, now);
  // The caller gets a copy, so later changes to the table do not reach it.
  return found->second;
}

void SessionTable::end(const std::string& id) {
  const std::string key = idKey(id);
  platform::MutexLock lock(mutex_);
  const auto found = sessions_.find(key);
  if (found != sessions_.end() && sameId(id, found->second.id)) sessions_.erase(found);
}

void SessionTable::endAllOf(const std::string& account) {
  platform::MutexLock lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Accounts compare exactly, so "alice2" survives endAllOf("alice").
    it = it->second.account == account ? sessions_.erase(it) : std::next(it);
  }
}

std::size_t SessionTable::size() const {
  platform::MutexLock lock(mutex_);
  return sessions_.size();
}

}  // namespace vorn::webadmin
