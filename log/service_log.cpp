// The service log: entries in the system event log, within the bounds that keep a
// service's errors from being dropped by the system log's rate limit.
#include <string>

#include "log/log.h"
#include "log/service_name.h"
#include "platform/event_log.h"

namespace vorn {
namespace {

// Any other priority returns before reportEvent; this is how FATAL and DEBUG write nothing.
void reportVisible(const std::string& text, dlib::log_level level) {
  platform::EventType type;
  switch (level.priority) {
    case 100: type = platform::EventType::information; break;
    case 200: type = platform::EventType::warning; break;
    case 300: type = platform::EventType::error; break;
    default: return;
  }
  platform::reportEvent(serviceName, type, text);
}

// The priority of INFO, built here like the others (log.cpp).
constexpr int informationPriority = 100;

}  // namespace

ServiceLog::ServiceLog(int thresholdPriority, Clock::time_point start)
    : Log(thresholdPriority),
      budget_(informationLinesPerInterval, boundInterval),
      summarySince_(start) {}

void ServiceLog::writeVisible(const std::string& text, dlib::log_level level) {
  // writeHeldBack runs first, so the report of an interval that has ended comes before the line
  // that opens the next one.
  const Clock::time_point now = Clock::now();
  platform::MutexLock hold(mutex_);
  writeHeldBack(now);
  // Only INFO and lower priorities spend the budget. Warnings and errors pass when it is spent,
  // and a refused line is only counted.
  if (level.priority <= informationPriority && !budget_.admit(now)) return;
  reportVisible(text, level);
}

// Requests are counted, not written, so they never take the lock or spend the budget.
void ServiceLog::noteRequest(RequestNotice kind, const std::string&) { tally_.count(kind); }

void ServiceLog::writeDue(Clock::time_point now) {
  platform::MutexLock hold(mutex_);
  writeHeldBack(now);
  // writeSummaryLocked moves summarySince_ even when the summary turns out empty, so the next one
  // is due 300 s after this one.
  if (now - summarySince_ >= summaryInterval) writeSummaryLocked(now);
}

void ServiceLog::writeSummary(Clock::time_point now) {
  platform::MutexLock hold(mutex_);
  writeHeldBack(now);
  writeSummaryLocked(now);
}

void ServiceLog::writeHeldBack(Clock::time_point now) {
  const std::uint64_t heldBack = budget_.takeHeldBack(now);
  if (heldBack == 0) return;
  reportVisible(std::to_string(heldBack) + " informational " +
                    (heldBack == 1 ? "line was" : "lines were") +
                    " held back: the service writes at most " +
                    std::to_string(informationLinesPerInterval) + " a minute. Warnings and "
                    "errors are always written.",
                dlib::log_level(200, "WARN "));
}

void ServiceLog::writeSummaryLocked(Clock::time_point now) {
  const auto period = std::chrono::duration_cast<std::chrono::seconds>(now - summarySince_);
  summarySince_ = now;
  const std::string summary = requestSummary(tally_.take(), period);
  // The tally is taken and summarySince_ is reset before the threshold check. With a threshold
  // above INFO, the counts are discarded rather than carried forward.
  if (summary.empty() || threshold > informationPriority) return;
  reportVisible(summary, dlib::log_level(informationPriority, "INFO "));
}

}  // namespace vorn
