// The usage report: who used how many tokens and when, and who was turned away, read
// from the server's usage log (docs/usage-log.md) for a range of time, or from the logs
// of several servers of one shared pool together.
//
// How the tokens in use are counted: the leases held are followed through time. The
// first `start` or `leases` line read says which leases are held at its time (so
// leases that began before the oldest file read are counted): those it lists whose
// expiry is not yet past. Each later `start` line says it again, after a crash that
// may have lost the last lines: a lease it lists with its expiry past ended then; one
// it does not list ended at the time of the line before it, the last moment the log
// vouched for it; one it lists that was not known before begins at its time. (The
// `leases` line that begins each later file repeats what the lines before it said.) `grant` and `regrant` begin a lease, `end` ends it at the time the
// line carries. Leases still held at the end of the range count until then. Lines are
// taken in time order, and a line written up to a day after the time it carries (an
// expiry the server noticed late) is still counted at that time; one written later than
// that is counted when read, with a note. The count changes at whole seconds: the
// leases held in a second are those after all the lines of that second, so a lease
// granted and ended within one second is not counted as in use.
//
// Several servers' logs: their lines are taken in one time order, and a lease is one
// lease whichever log names it. Each server's lists name the leases of the whole pool
// as that server saw it, so the first list of each log and each `start` line say which
// leases the pool holds, as above, with one allowance: another server's changes made
// in the few seconds before a list may have reached the pool after the list's server
// read it, so a lease another log began then is not ended by the list, and one another
// log ended then is not begun again.
//
// Pure apart from reading the log's files; one thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "report/report_request.h"
#include "report/usage_files.h"
#include "report/usage_timeline.h"

namespace vorn::report {

struct UsageReport {
  ReportRequest request;
  std::vector<std::string> files;  // the files read, oldest first; log after log
  std::size_t logs = 1;            // the servers' logs they belong to

  // Whether the log covers any of the range; the figures below are about the part from
  // knownFrom (the range's start, or the log's first line if later) to the range's end.
  bool known = false;
  std::int64_t knownFrom = 0;

  std::int64_t peak = 0;         // most tokens in use
  std::int64_t peakAt = 0;       // when first
  std::int64_t peakSeconds = 0;  // how long in all
  double average = 0;            // tokens in use, weighted by time
  std::int64_t inUseAtEnd = 0;   // at the range's end
  std::int64_t grants = 0;       // grant and regrant lines in the range

  struct PoolPeriod {
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::int64_t pool = -1;  // -1: not known (no line has said it yet)
  };
  std::vector<PoolPeriod> pool;  // the pool size over the known part, in order

  std::vector<SpanFigures> steps;  // per hour or per day, as asked
  std::vector<SpanFigures> chart;  // equal columns over the known part, for the picture

  struct KeyFigures {
    std::string key;  // a login, computer or token identifier, as the client sent it
    std::int64_t grants = 0;
    std::int64_t heldSeconds = 0;  // inside the range only
    std::int64_t refusals = 0;
  };
  std::vector<KeyFigures> byKey;  // with `by`: most hours held first

  // Refusals in the range, summed over their counts: by reason, as the log names them,
  // those for the application version by the version the client had, and those of a
  // seat policy by the refusing rule's name ("" for those the log names no rule of).
  // Each most first.
  std::vector<std::pair<std::string, std::int64_t>> refusals;
  std::vector<std::pair<std::string, std::int64_t>> refusedVersions;
  std::vector<std::pair<std::string, std::int64_t>> refusedRules;

  struct Interval {
    std::int64_t from = 0;
    std::int64_t to = 0;
  };
  std::vector<Interval> fullIntervals;  // when as many tokens were in use as the pool had
  // The administrators' actions through the web administration in the range, oldest
  // first: the newest maxListedActions of them (a note says how many more there were).
  struct AdminAction {
    std::int64_t time = 0;
    std::string by;
    std::string from;
    std::string action;
    std::string detail;
  };
  static constexpr std::size_t maxListedActions = 1000;
  std::vector<AdminAction> adminActions;

  std::vector<std::string> notes;  // what was skipped or is not known, for the operator
};

// Reads the usage log `name` in `folder` and builds the report `request` asks for.
// Returns false when there is no log, or it cannot be read; `error` then says why.
bool buildUsageReport(const std::string& folder, const std::string& name,
                      const ReportRequest& request, UsageReport& report, std::string& error);

// The same over the usage logs `logs` of several servers of one shared pool, merged;
// `report.files` lists the files log after log.
bool buildUsageReport(const std::vector<UsageLogLocation>& logs, const ReportRequest& request,
                      UsageReport& report, std::string& error);

}  // namespace vorn::report
