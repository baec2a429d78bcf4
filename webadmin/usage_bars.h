// A bar chart of tokens in use over spans of time (the overview's last 24 hours and 30
// days): for each span its peak as a light bar and its average over time as a dark one
// inside it, against a line at the pool size. Inline SVG with presentation attributes
// only, so that it needs neither script nor style under the pages' strict policy. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/usage_timeline.h"

namespace vorn::webadmin {

// `spans` oldest first; `pool` -1 when not known. Every few bars are named under them
// by hour ("08:00") or by day ("12-13"), in UTC or local time, so that the labels do
// not crowd.
std::string usageBarsSvg(const std::vector<report::SpanFigures>& spans, std::int64_t pool,
                         const std::string& title, bool byHour, bool utc);

}  // namespace vorn::webadmin
