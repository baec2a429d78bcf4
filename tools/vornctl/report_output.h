// The forms of the usage report. Every text that came from a client (logins, computers,
// token identifiers, versions, reasons) stays data in each of them:
// - text: control characters shown as \xNN (displayable()), so no client can forge
//   lines or drive the terminal;
// - CSV (RFC 4180): the same, then every such text quoted, a quote doubled; a text
//   that a spreadsheet would take for a formula (beginning with = + - @) gets a ' in
//   front;
// - JSON: escaped by the JSON writer;
// - HTML: as in text, then escaped for HTML. The page is one file that needs nothing
//   else: inline CSS and SVG, no script, and a content security policy that lets it
//   fetch nothing; its chart is output/usage_chart.h's.
// The JSON form's schema is in docs/usage-log.md. Pure functions.
#pragma once

#include <ostream>
#include <string>

#include "report/usage_report.h"

namespace vornctl {

void writeReportText(std::ostream& out, const vorn::report::UsageReport& report);
void writeReportCsv(std::ostream& out, const vorn::report::UsageReport& report);
void writeReportJson(std::ostream& out, const vorn::report::UsageReport& report);
std::string reportHtml(const vorn::report::UsageReport& report);

}  // namespace vornctl
