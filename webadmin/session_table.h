// The signed-in sessions of the web administration, as the OWASP session management
// guidance asks: a session id of 32 random bytes (64 hex digits) made anew at every
// sign-in, an anti-forgery token of its own (32 random bytes, hex), and an end after
// sessionLifetime from the sign-in or sessionIdleLimit without activity, at sign-out,
// and when the account changes (the caller compares the account's stamp). A page's own
// refresh is not activity: the caller says which requests are. A session has ended at
// the instant signedInAt + sessionLifetime, and at lastActiveAt + sessionIdleLimit.
//
// At most maxSessions are kept; a sign-in past them ends the session that was active
// least recently, so that sign-ins cannot grow the table without bound.
//
// Threads: any; the table guards itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "webadmin/admin_role.h"

namespace vorn::webadmin {

inline constexpr std::chrono::hours sessionLifetime{8};
inline constexpr std::chrono::minutes sessionIdleLimit{30};
inline constexpr std::size_t maxSessions = 1000;

using WallClock = std::chrono::system_clock;

struct Session {
  std::string id;
  std::string account;
  Role role = Role::viewer;
  std::string accountStamp;  // the account's stamp at the sign-in (account_store.h)
  std::string csrfToken;
  WallClock::time_point signedInAt;
  WallClock::time_point lastActiveAt;
};

// 32 random bytes from the system's generator (libsodium's randombytes), as 64
// lowercase hex digits.
std::string randomToken();

class SessionTable {
 public:
  // A new session for the account, its id and token fresh, signed in and active at
  // `now`. Sessions that have ended by `now` are forgotten first; when maxSessions are
  // still kept, the one active least recently ends to make room.
  Session start(const std::string& account, Role role, const std::string& accountStamp,
                WallClock::time_point now);
  // The session whose id is `id` (compared in constant time), when it has not ended by
  // `now`; one that has is forgotten. When `isActivity`, its idle time starts again.
  std::optional<Session> find(const std::string& id, WallClock::time_point now, bool isActivity);
  // Ends the session `id` (nothing when there is none).
  void end(const std::string& id);
  // Ends every session of `account`.
  void endAllOf(const std::string& account);

  // The sessions kept, those that have ended but were not looked up since included.
  std::size_t size() const;

 private:
  mutable platform::Mutex mutex_;
  // Keyed by a hash of the id (idKey), never by the id itself: the map's comparisons
  // then tell a caller who times them nothing about the ids it holds.
  std::map<std::string, Session> sessions_ GUARDED_BY(mutex_);
};

}  // namespace vorn::webadmin
