// What an operator asks of `vornctl report`: the range, the table's steps and keys, the
// calendar, and the form of the output. A plain value, read from the command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "report/report_request.h"
#include "report/report_time.h"

namespace vornctl {

// The steps, the keys and the typed moments are the report engine's own words.
using vorn::report::ReportBy;
using vorn::report::ReportEvery;
using vorn::report::TypedMoment;

enum class ReportForm { text, csv, json, html };

struct ReportOptions {
  std::optional<TypedMoment> since;  // default: the start of the day 30 days ago
  std::optional<TypedMoment> until;  // default: now; a date alone means its whole day
  ReportEvery every = ReportEvery::day;
  ReportBy by = ReportBy::none;
  bool utc = false;
  ReportForm form = ReportForm::text;
  std::string htmlPath;  // for ReportForm::html
  // Usage logs to read instead of this computer's own: files, or folders holding them
  // (the logs of the servers of one shared pool, say).
  std::vector<std::string> logPaths;
};

}  // namespace vornctl
