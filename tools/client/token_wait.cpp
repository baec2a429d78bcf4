/*
 * Retries acquire() while the answer is noTokenFree, until waitSeconds have passed since just
 * before the first request. Each time it wakes, it sleeps until the earliest of three times: the
 * next whole second of the count, the next retry, or the deadline. On each wake, WaitingNotice is
 * given the seconds waited so far. On a terminal it rewrites one carriage-return line, which
 * finish() blanks; elsewhere it prints one announcement and then one line for each new minute.
 */
#include "tools/client/token_wait.h"

#include <algorithm>
#include <string>
#include <thread>

namespace vorn::client {
namespace {

using Clock = std::chrono::steady_clock;

class WaitingNotice {
 public:
  WaitingNotice(std::ostream& out, bool terminal, int waitSeconds)
      : out_(out), terminal_(terminal), waitSeconds_(waitSeconds) {}

  void show(long seconds) {
    if (terminal_) {
      const std::string line = "\rwaiting for a free token, " + std::to_string(seconds) + " s";
      // Keeps the widest line written, so finish() can overwrite all of it with blanks.
      width_ = std::max(width_, line.size());
      out_ << line << std::flush;
    } else if (!announced_) {
      announced_ = true;
      out_ << "vorn-client: every token is lent; waiting up to " << waitSeconds_
           << " s for a free one" << std::endl;
    } else if (seconds / 60 > lastMinute_) {
      lastMinute_ = seconds / 60;
      out_ << "vorn-client: still waiting for a free token, " << seconds << " s" << std::endl;
    }
  }

  void finish() {
    if (terminal_ && width_ > 0) out_ << '\r' << std::string(width_, ' ') << '\r' << std::flush;
  }

 private:
  std::ostream& out_;
  const bool terminal_;
  const int waitSeconds_;
  std::size_t width_ = 0;
  bool announced_ = false;
  long lastMinute_ = 0;
};

}  // namespace

AcquireResult acquireWaiting(const Server& server, const GrantRequest& request, int waitSeconds,
                             std::ostream& status, bool statusIsTerminal) {
  const Clock::time_point start = Clock::now();
  AcquireResult result = acquire(server, request);
  // Any other answer, or no wait allowed, returns the first result without any notice.
  if (result.outcome != Outcome::noTokenFree || waitSeconds <= 0) return result;

  const Clock::time_point deadline = start + std::chrono::seconds(waitSeconds);
  WaitingNotice notice(status, statusIsTerminal, waitSeconds);
  Clock::time_point nextTry = Clock::now() + retryEvery;
  for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - start);
    notice.show(static_cast<long>(waited.count()));
    // Wake for the next second of the count, the next try, or the end.
    const Clock::time_point nextSecond = start + waited + std::chrono::seconds(1);
    std::this_thread::sleep_until(std::min({nextSecond, nextTry, deadline}));
    // Re-checks the deadline so no request starts at or past it; a wake at the deadline ends the
    // loop with the last noTokenFree result.
    if (Clock::now() >= nextTry && Clock::now() < deadline) {
      result = acquire(server, request);
      if (result.outcome != Outcome::noTokenFree) break;
      // Counted from after the answer, so a slow request stretches the gap between tries beyond
      // retryEvery.
      nextTry = Clock::now() + retryEvery;
    }
  }
  notice.finish();
  return result;
}

}  // namespace vorn::client
