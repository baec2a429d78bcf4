// The chart of a usage report (report/usage_report.h), as inline SVG: tokens in use
// over the known part of the range against the pool size, with the times the pool was
// full and the refusals marked. `vornctl report --html` puts it on its page; a page of
// the server can show the same picture. One <svg> element that needs nothing else: no
// script, no fetch. Pure.
#pragma once

#include <string>

#include "report/usage_report.h"

namespace vorn {

std::string usageChartSvg(const report::UsageReport& report);

}  // namespace vorn
