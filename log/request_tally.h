// The routine notices of the requests the server answers, and their tally. On the
// console each request is a line of its own ("Token requested"), as an operator who
// watches the window expects. A service counts them instead and writes a summary line
// now and then (ServiceLog): a line per request would fill the system log, and journald
// drops a service's lines once they pass its rate limit, the service's own errors with
// them.
//
// Threads: any thread may count and take at any time; counting takes no lock and
// allocates nothing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn {

enum class RequestNotice { grant, renewal, tokenReturn, probe, statusPage, unsupported };
inline constexpr std::size_t requestNoticeKinds = 6;

// The console's line for a notice; for `unsupported` the start of its warning, which
// goes on with the request's own text.
const char* requestNoticeLine(RequestNotice kind);

class RequestTally {
 public:
  using Counts = std::array<std::uint64_t, requestNoticeKinds>;

  void count(RequestNotice kind) {
    counts_[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
  }
  // The counts since the previous take; they start again from zero.
  Counts take();

 private:
  std::array<std::atomic<std::uint64_t>, requestNoticeKinds> counts_{};
};

// One line for `counts`, gathered over `period`: "In the last 5 minutes: 120 token
// requests, 3 renewals, 1 status page." Only the kinds counted are named; empty when
// nothing was counted. A period under a minute is given in seconds, a longer one in
// whole minutes.
std::string requestSummary(const RequestTally::Counts& counts, std::chrono::seconds period);

}  // namespace vorn
