// The figures of consecutive spans of time, for the usage report: the hours or days of
// its table, the columns of its chart. They are filled as the report follows the
// tokens in use through time, in time order. A plain value; one thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vorn::report {

// The reasons a report counts refusals by; refusedOther: those of a reason this vornctl
// does not know (a later server's).
enum RefusalReason { refusedPoolFull, refusedAppVersion, refusedPolicy, refusedOther, refusalReasons };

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

  const std::vector<SpanFigures>& spans() const { return spans_; }

 private:
  std::vector<SpanFigures> spans_;
  std::size_t current_ = 0;  // the span the last hold() reached
};

}  // namespace vorn::report
