#include "report/usage_totals.h"

#include <algorithm>
#include <utility>

namespace vorn::report {

bool UsageTotals::load(const UsageLogLocation& log, std::int64_t now, std::string& error) {
  UsageLogReader reader(log);
  if (!reader.open(calendar_.dayStart(now - daysKept * 86400))) {
    error = reader.error();
    return false;
  }
  platform::MutexLock lock(mutex_);
  UsageLine line;
  while (reader.next(line)) addLocked(line);
  return true;
}

void UsageTotals::add(const UsageLine& line) {
  platform::MutexLock lock(mutex_);
  addLocked(line);
}

bool UsageTotals::add(std::string_view text) {
  platform::MutexLock lock(mutex_);
  if (!readUsageLine(text, scratch_)) return false;
  addLocked(scratch_);
  return true;
}

void UsageTotals::addLocked(const UsageLine& line) {
  if (line.event == UsageEvent::stop || line.event == UsageEvent::admin ||
      line.event == UsageEvent::unknown) {
    return;
  }
  if (!started_) {
    started_ = true;
    clock_ = line.time;
    reach(clock_, hours_, days_);
  }
  // A line that steps back in time is counted now: the present cannot wait for it.
  const std::int64_t time = std::max(line.time, clock_);
  switch (line.event) {
    case UsageEvent::grant:
    case UsageEvent::regrant:
      advance(time);
      held_.insert(leaseIdentity(line.facts));
      break;
    case UsageEvent::end:
      advance(time);
      held_.erase(leaseIdentity(line.facts));
      break;
    case UsageEvent::leases:
      // After the first list, a new file's list repeats what the lines before it said.
      if (listed_) {
        advance(time);
        pool_ = line.pool;
        break;
      }
      [[fallthrough]];
    case UsageEvent::start:
      applyList(line);
      break;
    case UsageEvent::pool:
      advance(time);
      pool_ = line.pool;
      break;
    case UsageEvent::refusal:
      advance(time);
      // A refusal is written when its minute has ended, and counts at its own time.
      hours_.refuse(line.time, refusalReasonOf(line.reason), line.count);
      days_.refuse(line.time, refusalReasonOf(line.reason), line.count);
      break;
    case UsageEvent::stop:
    case UsageEvent::admin:
    case UsageEvent::unknown:
      break;
  }
}

// As the report takes a list: a lease it does not list ended at the line before it, one
// it lists as run out ended at its expiry, and one it lists that was not known begins.
void UsageTotals::applyList(const UsageLine& line) {
  listed_ = true;
  const std::int64_t time = std::max(line.time, clock_);
  std::unordered_set<std::uint64_t> listed;
  std::vector<std::pair<std::int64_t, std::uint64_t>> runOut;  // expiry, identity
  std::vector<std::uint64_t> current;
  for (std::size_t i = 0; i < line.leaseCount; ++i) {
    const LeaseFacts& lease = line.leases[i];
    const std::uint64_t identity = leaseIdentity(lease);
    listed.insert(identity);
    if (lease.expires >= 0 && lease.expires <= line.time) {
      runOut.emplace_back(lease.expires, identity);
    } else {
      current.push_back(identity);
    }
  }
  for (auto held = held_.begin(); held != held_.end();) {
    held = listed.count(*held) != 0 ? std::next(held) : held_.erase(held);
  }
  std::sort(runOut.begin(), runOut.end());
  for (const auto& [expires, identity] : runOut) {
    if (held_.count(identity) == 0) continue;
    advance(expires);
    held_.erase(identity);
  }
  advance(time);
  held_.insert(current.begin(), current.end());
  pool_ = line.pool;
}

void UsageTotals::advance(std::int64_t time) {
  if (time <= clock_) return;
  reach(time, hours_, days_);
  const auto inUse = static_cast<std::int64_t>(held_.size());
  const bool full = pool_ >= 0 && inUse >= pool_;
  hours_.hold(clock_, time, inUse, full);
  days_.hold(clock_, time, inUse, full);
  clock_ = time;
}

void UsageTotals::reach(std::int64_t time, Timeline& hours, Timeline& days) const {
  // Within the hour and the day the spans already reach, nothing moves: the first hour
  // and day kept follow from those. Most lines fall there, and the calendar's reckoning
  // (the C library's, which may read the time zone file at every call) is spared.
  if (!hours.spans().empty() && time < hours.spans().back().end && !days.spans().empty() &&
      time < days.spans().back().end) {
    return;
  }
  const std::int64_t firstHour = calendar_.hourStart(time) - hoursKept * 3600;
  if (hours.spans().empty() || hours.spans().back().end <= firstHour) {
    const std::int64_t start = std::max(firstHour, calendar_.hourStart(clock_));
    hours = Timeline({start, start + 3600});
  }
  while (hours.spans().back().end <= time) hours.append(hours.spans().back().end + 3600);
  hours.dropBefore(firstHour);

  const std::int64_t firstDay = calendar_.dayStart(time - daysKept * 86400);
  if (days.spans().empty() || days.spans().back().end <= firstDay) {
    const std::int64_t start = std::max(firstDay, calendar_.dayStart(clock_));
    days = Timeline({start, calendar_.nextDayStart(start)});
  }
  while (days.spans().back().end <= time) days.append(calendar_.nextDayStart(days.spans().back().end));
  days.dropBefore(firstDay);
}

UsageOverview UsageTotals::overview(std::int64_t now) const {
  platform::MutexLock lock(mutex_);
  UsageOverview overview;
  overview.at = now;
  overview.known = started_;
  overview.inUse = static_cast<std::int64_t>(held_.size());
  overview.pool = pool_;
  if (!started_) return overview;
  Timeline hours = hours_;
  Timeline days = days_;
  reach(std::max(now, clock_), hours, days);
  if (now > clock_) {
    const bool full = pool_ >= 0 && overview.inUse >= pool_;
    hours.hold(clock_, now, overview.inUse, full);
    days.hold(clock_, now, overview.inUse, full);
  }
  overview.hours = hours.spans();
  overview.days = days.spans();
  for (const SpanFigures& day : overview.days) {
    if (day.start <= now && now < day.end) overview.refusedToday = day.refused;
  }
  return overview;
}

}  // namespace vorn::report
