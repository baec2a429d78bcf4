// The JSON form of the usage report, for scripts; docs/usage-log.md gives its schema.
// A report by token identifier may have millions of rows, so the object is written
// member by member and its arrays element by element, one to a line, rather than built
// whole first.
#include <nlohmann/json.hpp>

#include "tools/vornctl/report_output.h"
#include "report/report_words.h"

namespace vornctl {

using namespace vorn::report;
namespace {

using Json = nlohmann::ordered_json;

// indent -1 keeps each value on one line. error_handler_t::replace makes dump put U+FFFD in place
// of invalid UTF-8 instead of throwing, so one bad string in a log cannot abort the whole report.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One object, a member to a line.
class ObjectWriter {
 public:
  // The opening brace is written at once. end() must be called exactly once after the last member,
  // or the output is not valid JSON.
  explicit ObjectWriter(std::ostream& out) : out_(out) { out_ << '{'; }

  // Members appear in the order they are called. ordered_json also keeps the insertion order of
  // keys inside each nested object.
  void member(const char* name, const Json& value) {
    begin(name);
    out_ << compact(value);
  }

  // An array whose elements `element` makes from `items`, an element to a line.
  template <typename Items, typename Element>
  void array(const char* name, const Items& items, Element&& element) {
    // Elements are streamed as `items` is iterated, so no array of the report is ever held whole
    // as JSON.
    begin(name);
    out_ << '[';
    bool first = true;
    for (const auto& item : items) {
      out_ << (first ? "\n    " : ",\n    ") << compact(element(item));
      first = false;
    }
    // An empty array closes as "[]" on the member's own line. Otherwise the bracket gets a line of
    // its own, indented to match the member.
    out_ << (first ? "]" : "\n  ]");
  }

  void end() { out_ << "\n}\n"; }

 private:
  void begin(const char* name) {
    // Only the first member is written without a leading comma. The name goes through compact so
    // that it is quoted and escaped like any JSON string.
    out_ << (first_ ? "\n  " : ",\n  ") << compact(name) << ": ";
    first_ = false;
  }

  std::ostream& out_;
  bool first_ = true;
};

}  // namespace

// Writes the members in the fixed order of the schema, all through one ObjectWriter. Every time
// becomes ISO text through the same calendar, and a missing value becomes JSON null rather than
// being left out.
void writeReportJson(std::ostream& out, const UsageReport& report) {
  const ReportCalendar calendar(report.request.utc);
  const auto time = [&](std::int64_t seconds) { return calendar.isoText(seconds); };
  ObjectWriter json(out);
  json.member("since", time(report.request.since));
  json.member("until", time(report.request.until));
  json.member("timeZone", calendar.utc() ? "UTC" : "local");
  json.member("every", report.request.every == ReportEvery::day ? "day" : "hour");
  // "by" is null for a report with no keys, instead of a word.
  json.member("by", report.request.by == ReportBy::none ? Json() : Json(byWord(report.request.by)));
  json.member("files", report.files);
  // knownFrom and peak are null when usage is unknown. The average, end count and grants that
  // follow are written either way.
  json.member("knownFrom", report.known ? Json(time(report.knownFrom)) : Json());
  json.member("peak", report.known ? Json{{"inUse", report.peak},
                                          {"firstAt", time(report.peakAt)},
                                          {"seconds", report.peakSeconds}}
                                   : Json());
  json.member("averageInUse", report.average);
  json.member("inUseAtEnd", report.inUseAtEnd);
  json.member("grants", report.grants);
  json.array("pool", report.pool, [&](const UsageReport::PoolPeriod& period) {
    return Json{{"from", time(period.from)},
                {"to", time(period.to)},
                {"pool", period.pool < 0 ? Json() : Json(period.pool)}};
  });
  json.array("steps", report.steps, [&](const SpanFigures& step) {
    // This is the same known-seconds rule as the HTML's "-" cells. Unlike the HTML, all four
    // refusal counts stay separate.
    const bool known = step.knownSeconds > 0;
    return Json{{"start", time(step.start)},
                {"end", time(step.end)},
                {"knownSeconds", step.knownSeconds},
                {"peak", known ? Json(step.peak) : Json()},
                {"average", known ? Json(step.average()) : Json()},
                {"fullSeconds", step.fullSeconds},
                {"refusals",
                 {{"pool_full", step.refused[refusedPoolFull]},
                  {"app_version", step.refused[refusedAppVersion]},
                  {"other", step.refused[refusedOther]},
                  {"policy", step.refused[refusedPolicy]}}}};
  });
  json.array("byKey", report.byKey, [](const UsageReport::KeyFigures& key) {
    // Keys are written as they are, and JSON escaping happens in dump. An empty key stays "",
    // where the HTML shows "(none)".
    return Json{{"key", key.key},
                {"grants", key.grants},
                {"heldSeconds", key.heldSeconds},
                {"refusals", key.refusals}};
  });
  json.array("refusals", report.refusals, [](const auto& reason) {
    // The reason is the stored word (such as "policy"), not the readable text the HTML shows
    // through reasonText.
    return Json{{"reason", reason.first}, {"refusals", reason.second}};
  });
  json.array("refusedAppVersions", report.refusedVersions, [](const auto& version) {
    return Json{{"appVersion", version.first}, {"refusals", version.second}};
  });
  json.array("refusedRules", report.refusedRules, [](const auto& rule) {
    // An unnamed rule becomes null, which PolicyRefusalsInEachForm checks against nullptr.
    return Json{{"rule", rule.first.empty() ? Json() : Json(rule.first)}, {"refusals", rule.second}};
  });
  json.array("fullIntervals", report.fullIntervals, [&](const UsageReport::Interval& interval) {
    return Json{{"from", time(interval.from)},
                {"to", time(interval.to)},
                {"seconds", interval.to - interval.from}};
  });
  json.array("adminActions", report.adminActions, [&](const UsageReport::AdminAction& action) {
    return Json{{"time", time(action.time)},
                {"by", action.by},
                {"from", action.from},
                {"action", action.action},
                {"detail", action.detail}};
  });
  // The last member is written, and end() then closes the object.
  json.member("notes", report.notes);
  json.end();
}

}  // namespace vornctl
