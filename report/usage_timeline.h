// The figures of consecutive spans of time, for the usage report: the hours or days of
// its table, the columns of its chart, and the hours and days the running totals keep
// (usage_totals.h), which add spans at their end and drop the oldest as time goes on.
// They are filled as the tokens in use are followed through time, in time order. A
// plain value; one thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::report {

// The reasons a report counts refusals by; refusedOther: those of a reason this vornctl
// does not know (a later server's).
enum RefusalReason { refusedPoolFull, refusedAppVersion, refusedPolicy, refusedOther, refusalReasons };

// The reason a refusal line names (`pool_full`, `app_version`, `policy`, or another).
RefusalReason refusalReasonOf(const std::string& reason);

struct SpanFigures {
  std::int64_t start = 0;  // first second
  std::int64_t end = 0;    // first second after
  std::int64_t knownSeconds = 0;  // covered by the log
  std::int64_t peak = -1;         // most tokens in use; -1 when nothing is known
  std::int64_t tokenSeconds = 0;  // tokens in use times seconds
  std::int64_t fullSeconds = 0;   // seconds with as many tokens in use as the pool had
  std::array<std::int64_t, refusalReasons> refused{};  // refusals, by reason

  // Tokens in use on average over the known seconds; 0 when none is known.
  double average() const;
};

class Timeline {
 public:
  Timeline() = default;
  // `boundaries` ascend; span i runs from boundaries[i] to boundaries[i + 1]. Time
  // outside them is not counted.
  explicit Timeline(const std::vector<std::int64_t>& boundaries);

  // `inUse` tokens were in use from `from` to `to`, the pool full or not. Each call's
  // `from` is at or after the `to` of the call before.
  void hold(std::int64_t from, std::int64_t to, std::int64_t inUse, bool full);
  // `count` grants were refused for `reason` at `at`, in any order.
  void refuse(std::int64_t at, RefusalReason reason, std::int64_t count);

  // Adds a span from the end of the last one to `end`, which is after it. Needs a span
  // to follow.
  void append(std::int64_t end);
  // Drops the spans that end at or before `time`.
  void dropBefore(std::int64_t time);

  const std::vector<SpanFigures>& spans() const { return spans_; }

 private:
  std::vector<SpanFigures> spans_;
  std::size_t current_ = 0;  // the span the last hold() reached
};

}  // namespace vorn::report
