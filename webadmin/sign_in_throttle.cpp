#include "webadmin/sign_in_throttle.h"

#include <sodium.h>

#include <algorithm>

#include "webadmin/sodium_ready.h"

namespace vorn::webadmin {
namespace {

std::string keyOf(const std::string& text) {
  prepareSodium();
  unsigned char hash[crypto_generichash_BYTES];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), nullptr, 0);
  return std::string(reinterpret_cast<const char*>(hash), sizeof hash);
}

// The wait after `count` failures in a row: none up to freeFailures, then firstWait
// doubled for each failure past them, never more than longestWait.
std::chrono::seconds waitAfter(int count) {
  if (count < freeFailures) return std::chrono::seconds(0);
  // Ten doublings of firstWait pass longestWait already; the bound keeps the shift
  // defined however many failures there were.
  const int doublings = std::min(count - freeFailures, 20);
  return std::min<std::chrono::seconds>(firstWait * (1LL << doublings), longestWait);
}

}  // namespace

std::chrono::seconds SignInThrottle::FailureCounts::waitBefore(const std::string& key,
                                                               Clock::time_point now) const {
  const auto found = failures_.find(keyOf(key));
  if (found == failures_.end()) return std::chrono::seconds(0);
  const Clock::duration left = found->second.last + waitAfter(found->second.count) - now;
  if (left <= Clock::duration::zero()) return std::chrono::seconds(0);
  // Rounded up: a caller told to come back after the wait must find it over then.
  return std::chrono::ceil<std::chrono::seconds>(left);
}

void SignInThrottle::FailureCounts::failed(const std::string& key, Clock::time_point now) {
  const std::string hashed = keyOf(key);
  auto found = failures_.find(hashed);
  if (found == failures_.end()) {
    if (failures_.size() >= maxTracked) {
      const auto oldest = byLastFailure_.begin();
      failures_.erase(oldest->second);
      byLastFailure_.erase(oldest);
    }
    found = failures_.emplace(hashed, Failures{}).first;
  } else {
    byLastFailure_.erase({found->second.last, hashed});
  }
  Failures& failures = found->second;
  ++failures.count;
  // Two failures of one moment may arrive here out of order: the later one stands.
  failures.last = std::max(failures.last, now);
  byLastFailure_.emplace(failures.last, hashed);
}

void SignInThrottle::FailureCounts::succeeded(const std::string& key) {
  const auto found = failures_.find(keyOf(key));
  if (found == failures_.end()) return;
  byLastFailure_.erase({found->second.last, found->first});
  failures_.erase(found);
}

std::chrono::seconds SignInThrottle::waitBefore(const std::string& account,
                                                const std::string& address,
                                                Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  return std::max(byAccount_.waitBefore(account, now), byAddress_.waitBefore(address, now));
}

std::chrono::seconds SignInThrottle::attempt(const std::string& account,
                                             const std::string& address, Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  const std::chrono::seconds wait =
      std::max(byAccount_.waitBefore(account, now), byAddress_.waitBefore(address, now));
  if (wait.count() == 0) {
    byAccount_.failed(account, now);
    byAddress_.failed(address, now);
  }
  return wait;
}

void SignInThrottle::failed(const std::string& account, const std::string& address,
                            Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  byAccount_.failed(account, now);
  byAddress_.failed(address, now);
}

void SignInThrottle::succeeded(const std::string& account, const std::string& address) {
  platform::MutexLock lock(mutex_);
  byAccount_.succeeded(account);
  byAddress_.succeeded(address);
}

}  // namespace vorn::webadmin
