/*
 * Lays out consecutive spans and fills them as time is followed. The constructor or append sets
 * the spans. hold spreads each interval's seconds over the spans it overlaps, starting from the
 * span the previous call reached. refuse counts at the one span holding its time. dropBefore
 * removes ended spans and shifts that position along with them.
 */
#include "report/usage_timeline.h"

#include <algorithm>

namespace vorn::report {

double SpanFigures::average() const {
  return knownSeconds > 0 ? static_cast<double>(tokenSeconds) / static_cast<double>(knownSeconds)
                          : 0.0;
}

RefusalReason refusalReasonOf(const std::string& reason) {
  if (reason == "pool_full") return refusedPoolFull;
  if (reason == "app_version") return refusedAppVersion;
  if (reason == "policy") return refusedPolicy;
  return refusedOther;
}

Timeline::Timeline(const std::vector<std::int64_t>& boundaries) {
  for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
    SpanFigures span;
    span.start = boundaries[i];
    span.end = boundaries[i + 1];
    spans_.push_back(span);
  }
}

void Timeline::append(std::int64_t end) {
  SpanFigures span;
  span.start = spans_.back().end;
  span.end = end;
  spans_.push_back(span);
}

void Timeline::dropBefore(std::int64_t time) {
  std::size_t ended = 0;
  while (ended < spans_.size() && spans_[ended].end <= time) ++ended;
  spans_.erase(spans_.begin(), spans_.begin() + static_cast<std::ptrdiff_t>(ended));
  // The resume position moves back by the number dropped, or to 0 if its span was dropped:
  // current_ 5 with 3 dropped becomes 2.
  current_ = current_ > ended ? current_ - ended : 0;
}

void Timeline::hold(std::int64_t from, std::int64_t to, std::int64_t inUse, bool full) {
  while (current_ < spans_.size() && spans_[current_].end <= from) ++current_;
  for (std::size_t i = current_; i < spans_.size() && spans_[i].start < to; ++i) {
    SpanFigures& span = spans_[i];
    // Overlap of the held interval with this span: from 3500 to 3700 over a span 3600–7200 gives
    // 100 seconds.
    const std::int64_t seconds = std::min(to, span.end) - std::max(from, span.start);
    if (seconds <= 0) continue;
    span.knownSeconds += seconds;
    span.peak = std::max(span.peak, inUse);
    span.tokenSeconds += inUse * seconds;
    if (full) span.fullSeconds += seconds;
  }
}

void Timeline::refuse(std::int64_t at, RefusalReason reason, std::int64_t count) {
  const auto after = std::upper_bound(
      spans_.begin(), spans_.end(), at,
      [](std::int64_t time, const SpanFigures& span) { return time < span.end; });
  // The search finds the first span ending after `at`; a refusal before that span or past the last
  // one is not counted.
  if (after == spans_.end() || after->start > at) return;
  after->refused[reason] += count;
}

}  // namespace vorn::report
