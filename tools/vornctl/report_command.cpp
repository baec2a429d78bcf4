/*
 * Turns the report options into a usage report request and writes the report in the chosen form.
 * By default the range runs from the start of the day 30 days ago until now. --since and --until
 * replace those bounds, with until never past now and a date alone covering that whole day. The
 * usage log beside this computer's journal is read unless --log names others. An empty range or a
 * local time that cannot be placed ends with bad usage before any log is looked up.
 */
#include "tools/vornctl/report_command.h"

#include <filesystem>
#include <memory>

#include "app/fixed_texts.h"
#include "log/visible_text.h"
#include "platform/clock.h"
#include "platform/record_store.h"
#include "platform/report_file.h"
#include "state/data.h"
#include "tools/vornctl/report_output.h"
#include "tools/vornctl/run.h"
#include "tools/vornctl/usage_log_paths.h"
#include "report/usage_report.h"

namespace vornctl {

using namespace vorn::report;
namespace {

// Turned into seconds as 86400 per day, then moved back to the start of that day by the calendar.
constexpr std::int64_t defaultDays = 30;

// The folder of the usage log: that of the journal, which on POSIX also holds the
// record, and on Windows is the server's own folder under ProgramData.
std::string usageFolder(const std::string& storeName) {
  // The store is opened only to ask where the journal of storeName lives, and it is dropped on
  // return.
  const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  const std::string journal = store->location(storeName, platform::RecordKind::journal);
  return std::filesystem::path(journal).parent_path().string();
}

}  // namespace

int runReport(const ReportOptions& options, std::ostream& out, std::ostream& err) {
  const ReportCalendar calendar(options.utc);
  const std::int64_t now = platform::currentTime();
  ReportRequest request;
  request.every = options.every;
  request.by = options.by;
  request.utc = options.utc;
  // E.g. noon on the 31st of a month gives a start at the beginning of the 1st, 30 days earlier.
  request.since = calendar.dayStart(now - defaultDays * 86400);
  request.until = now;
  if (options.since) {
    const std::optional<std::int64_t> since = calendar.toSeconds(*options.since);
    if (!since) {
      err << "vornctl: report --since: this computer's local time cannot place it; try --utc\n";
      return exitBadUsage;
    }
    request.since = *since;
  }
  if (options.until) {
    const std::optional<std::int64_t> until = calendar.toSeconds(*options.until);
    if (!until) {
      err << "vornctl: report --until: this computer's local time cannot place it; try --utc\n";
      return exitBadUsage;
    }
    // A date alone means the whole of that day.
    request.until = std::min(now, options.until->dateOnly ? calendar.nextDayStart(*until) : *until);
  }
  // Equal bounds also count as empty, and when until was clipped to now, the message says so.
  if (request.since >= request.until) {
    err << "vornctl: report: the range is empty: " << calendar.text(request.since) << " is not before "
        << calendar.text(request.until) << (request.until == now ? " (now)" : "") << '\n';
    return exitBadUsage;
  }

  std::vector<UsageLogLocation> logs;
  std::string error;
  if (options.logPaths.empty()) {
    // Without --log, the one usage log is looked for in the folder of this computer's journal,
    // under the store's name.
    const std::string storeName = Data::storeNameFor(storeBaseName);
    logs.push_back({usageFolder(storeName), storeName, ""});
  } else if (!usageLogsAt(options.logPaths, logs, error)) {
    err << "vornctl: report --log: " << vorn::visibleText(error) << '\n';
    return exitFailed;
  }
  UsageReport report;
  if (!buildUsageReport(logs, request, report, error)) {
    err << "vornctl: " << vorn::visibleText(error) << '\n';
    return exitFailed;
  }
  switch (options.form) {
    case ReportForm::text: writeReportText(out, report); break;
    case ReportForm::csv: writeReportCsv(out, report); break;
    case ReportForm::json: writeReportJson(out, report); break;
    case ReportForm::html: {
      // Only the HTML form goes to a file, while the others are written to out; a failed write
      // ends with the failed status and prints no line on out.
      if (!platform::replaceReportFile(options.htmlPath, reportHtml(report), error)) {
        err << "vornctl: cannot write the report to " << options.htmlPath << ": " << error
            << '\n';
        return exitFailed;
      }
      out << "Usage report written to " << options.htmlPath << ".\n";
      break;
    }
  }
  return exitDone;
}

}  // namespace vornctl
