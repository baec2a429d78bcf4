// The renewing thread of a lease holder, and the return when it goes.
#include <algorithm>
#include <exception>
#include <utility>

#include "tools/client/client_core.h"

namespace vorn::client::core {
namespace {

// Calls a listener, the application's code, and returns what it threw in words, or ""
// when it returned. An exception must not leave the holder's thread, where it would
// end the whole program, nor its destructor.
template <typename Call>
std::string exceptionFrom(const Call& call) {
  try {
    call();
    return "";
  } catch (const std::exception& thrown) {
    const std::string what = thrown.what();
    return what.empty() ? "an exception without a message" : what;
  } catch (...) {
    return "an exception that is no std::exception";
  }
}

}  // namespace

LeaseHolder::LeaseHolder(Server server, Grant grant, Settings settings)
    : server_(std::move(server)),
      grant_(std::move(grant)),
      settings_(std::move(settings)),
      renewEvery_(settings_.renewEvery > std::chrono::milliseconds::zero()
                      ? settings_.renewEvery
                      : vorn::client::LeaseHolder::defaultRenewEvery) {
  thread_ = std::thread([this] { run(); });
}

LeaseHolder::~LeaseHolder() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();

  // Sent once the renewal thread has ended, so no renewal goes out after it (one the
  // server is still working on finds no lease left to extend). A server that has taken
  // the connection answers a return at once: the whole exchange gets no longer than
  // making the connection may take.
  Server returning = server_;
  returning.totalTimeout = std::min(server_.totalTimeout, server_.connectTimeout);
  const ReturnResult result = core::returnToken(returning, grant_);
  if (settings_.onReturn) exceptionFrom([&] { settings_.onReturn(result); });
}

LeaseHolder::Stats LeaseHolder::stats() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return stats_;
}

void LeaseHolder::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The first renewal goes out at once: it turns the fresh two-hour lease into one of
  // 900 seconds, so a program that ends (or dies) early gives its token back soon. Not
  // when the caller has just sent it itself.
  bool renewNow = settings_.renewAtOnce;
  while (!stopping_) {
    if (!renewNow && wake_.wait_for(lock, renewEvery_, [this] { return stopping_.load(); })) {
      break;
    }
    renewNow = false;
    lock.unlock();
    bool cancelled = false;
    const Result result = sendRenewal(server_, grant_, &stopping_, cancelled);
    lock.lock();
    if (cancelled || stopping_) break;

    ++stats_.attempts;
    if (result.outcome == Outcome::ok) {
      stats_.failuresInARow = 0;
    } else {
      ++stats_.failures;
      ++stats_.failuresInARow;
      stats_.lastFailure = result.outcome;
      stats_.lastFailureDetail = result.detail;
    }
    if (settings_.onRenewal) {
      lock.unlock();
      const std::string thrown = exceptionFrom([&] { settings_.onRenewal(result); });
      lock.lock();
      if (!thrown.empty()) {
        ++stats_.listenerFailures;
        stats_.lastListenerFailure = thrown;
      }
    }
  }
}

}  // namespace vorn::client::core
