// Running totals of the usage log, for a page of the server that shows the tokens in
// use over the last hours and days without reading a year of log at every view: fed
// each line once, as the log grows, they keep the tokens in use now and the figures of
// the last 24 hours (an hour each) and the last 30 days (a day each) — the most in use,
// the average weighted by time, how long the pool was full, the refusals by reason —
// and drop older hours and days as time goes on, so that their memory is bounded by
// the leases held, not by the length of the log.
//
// They count as `vornctl report` counts (usage_report.h), with the same spans
// (usage_timeline.h): a `start` line, or the first list of leases read, says which
// leases are held; `grant` and `regrant` begin a lease, `end` ends it; the count
// changes at whole seconds; a refusal counts at its own time. So the page and the
// report agree, with one difference the page cannot avoid: the report waits up to a
// day to count a line that steps back in time (an expiry the server noticed late) at
// the time it carries, while the totals, which show the present, count such a line
// when it is read, as the report does past that day.
//
// Days and midnight are those of the calendar given (report_time.h): local time, or
// UTC.
//
// Threads: one writer feeds lines (load(), add()), any thread may ask overview(); each
// call holds the object's own lock, and an overview is a copy that belongs to its
// caller.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "report/report_time.h"
#include "report/usage_files.h"
#include "report/usage_line.h"
#include "report/usage_timeline.h"

namespace vorn::report {

// The last hours and days at one moment.
struct UsageOverview {
  std::int64_t at = 0;          // the moment it is of
  bool known = false;           // a line has been read; nothing below is known before
  std::int64_t inUse = 0;       // tokens in use at `at`
  std::int64_t pool = -1;       // the pool size; -1 while no line has said it
  // Refusals since the calendar's last midnight, by reason.
  std::array<std::int64_t, refusalReasons> refusedToday{};
  // This hour (up to `at`) and the 24 before it, oldest first; then today and the 30
  // days before it, as `vornctl report` shows by default. The spans before the log's
  // first line are left out.
  std::vector<SpanFigures> hours;
  std::vector<SpanFigures> days;
};

class UsageTotals {
 public:
  // The hours and days kept besides the current one.
  static constexpr std::int64_t hoursKept = 24;
  static constexpr std::int64_t daysKept = 30;

  explicit UsageTotals(bool utc) : calendar_(utc) {}

  // Reads the usage log at `log` once, from its newest file that begins before the
  // days kept as of `now`, rotated files included; the lines written afterwards are
  // then fed with add(). Returns false when there is no log or it cannot be read
  // (`error` then says why); the lines read before a failure stay counted.
  bool load(const UsageLogLocation& log, std::int64_t now, std::string& error);

  // One line of the log, in the order the server wrote them.
  void add(const UsageLine& line);
  // The same from the line's text, without its line end. Returns false, and counts
  // nothing, when it is not a valid usage line.
  bool add(std::string_view text);

  // The figures as of `now`: the leases held are counted up to it.
  UsageOverview overview(std::int64_t now) const;

 private:
  void addLocked(const UsageLine& line) REQUIRES(mutex_);
  void applyList(const UsageLine& line) REQUIRES(mutex_);
  // Moves the clock to `time` (never back), counting the leases held on the way.
  void advance(std::int64_t time) REQUIRES(mutex_);
  // Makes the spans reach past `time`, and drops those too old for it.
  void reach(std::int64_t time, Timeline& hours, Timeline& days) const REQUIRES(mutex_);

  const ReportCalendar calendar_;
  mutable platform::Mutex mutex_;

  // State below is guarded by mutex_.
  bool started_ GUARDED_BY(mutex_) = false;
  bool listed_ GUARDED_BY(mutex_) = false;  // a list of the leases held was read
  std::int64_t clock_ GUARDED_BY(mutex_) = 0;
  std::int64_t pool_ GUARDED_BY(mutex_) = -1;
  std::unordered_set<std::uint64_t> held_ GUARDED_BY(mutex_);  // leases, by identity
  Timeline hours_ GUARDED_BY(mutex_);
  Timeline days_ GUARDED_BY(mutex_);
  UsageLine scratch_ GUARDED_BY(mutex_);  // add(text)'s line, its room reused
};

}  // namespace vorn::report
