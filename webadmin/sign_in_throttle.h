// Slows down guessing of passwords: after freeFailures failed sign-ins in a row to one
// account, or from one client address, the next attempt there is refused unheard for a
// wait that doubles with each further failure, from firstWait up to longestWait. A
// successful sign-in clears its account's and its address's count. Counts are kept per
// account name as typed (existing or not) and per address, for at most maxTracked of
// each; past that, the entry whose last failure is oldest is forgotten. Names and
// addresses are kept as hashes, so that long ones typed cost no more memory than short.
//
// Threads: any; the throttle guards itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace vorn::webadmin {

inline constexpr int freeFailures = 3;
inline constexpr std::chrono::seconds firstWait{2};
inline constexpr std::chrono::seconds longestWait{15 * 60};
inline constexpr std::size_t maxTracked = 10000;

class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // How long the attempt for `account` from `address` must still wait; zero when it may
  // be checked now. The longer of the account's and the address's waits.
  std::chrono::seconds waitBefore(const std::string& account, const std::string& address,
                                  Clock::time_point now);
  // Starts an attempt: its wait, as waitBefore says, and when there is none the attempt
  // counts as failed at once (as failed() does) until succeeded() clears it. Attempts
  // that overlap are thus counted before their checks end: else all of those begun
  // while the third failure was still being checked would be heard.
  std::chrono::seconds attempt(const std::string& account, const std::string& address,
                               Clock::time_point now);
  void failed(const std::string& account, const std::string& address, Clock::time_point now);
  void succeeded(const std::string& account, const std::string& address);

 private:
  struct Failures {
    int count = 0;
    Clock::time_point last;
  };
  // The failures in a row of each account, or of each address, at most maxTracked.
  class FailureCounts {
   public:
    std::chrono::seconds waitBefore(const std::string& key, Clock::time_point now) const;
    void failed(const std::string& key, Clock::time_point now);
    void succeeded(const std::string& key);

   private:
    std::map<std::string, Failures> failures_;  // by the hash of the key
    std::set<std::pair<Clock::time_point, std::string>> byLastFailure_;  // oldest first
  };
  mutable platform::Mutex mutex_;
  FailureCounts byAccount_ GUARDED_BY(mutex_);
  FailureCounts byAddress_ GUARDED_BY(mutex_);
};

}  // namespace vorn::webadmin
