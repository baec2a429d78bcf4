/*
 * Maps each RequestNotice, by its enum value as an index into one table, to its console line and
 * to the singular and plural words of its count. take drains the atomic counters, and
 * requestSummary builds one sentence from the counts that are not zero.
 */
#include "log/request_tally.h"

namespace vorn {
namespace {

struct NoticeWords {
  const char* consoleLine;
  const char* one;
  const char* many;
};

// In the order of RequestNotice.
constexpr NoticeWords noticeWords[requestNoticeKinds] = {
    {"Token requested", "token request", "token requests"},
    {"Lease renewal received", "renewal", "renewals"},
    {"Token return received", "token return", "token returns"},
    {"Probe received", "probe", "probes"},
    {"Status page requested", "status page", "status pages"},
    {"Unsupported protocol version or request method", "unsupported request",
     "unsupported requests"},
};

std::string counted(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

const char* requestNoticeLine(RequestNotice kind) {
  return noticeWords[static_cast<std::size_t>(kind)].consoleLine;
}

RequestTally::Counts RequestTally::take() {
  Counts taken{};
  for (std::size_t i = 0; i < requestNoticeKinds; ++i) {
    // exchange reads and zeroes each counter in one atomic step, so a count added during take goes
    // into this take or the next.
    taken[i] = counts_[i].exchange(0, std::memory_order_relaxed);
  }
  return taken;
}

std::string requestSummary(const RequestTally::Counts& counts, std::chrono::seconds period) {
  std::string listed;
  for (std::size_t i = 0; i < requestNoticeKinds; ++i) {
    if (counts[i] == 0) continue;
    if (!listed.empty()) listed += ", ";
    listed += counted(counts[i], noticeWords[i].one, noticeWords[i].many);
  }
  if (listed.empty()) return listed;
  // A negative period counts as zero. 45 s stays in seconds, while 300 s becomes 300 / 60 = 5
  // minutes and 150 s rounds down to 2 minutes.
  const std::uint64_t seconds = static_cast<std::uint64_t>(period.count() < 0 ? 0 : period.count());
  const std::string span = seconds < 60 ? counted(seconds, "second", "seconds")
                                        : counted(seconds / 60, "minute", "minutes");
  return "In the last " + span + ": " + listed + ".";
}

}  // namespace vorn
