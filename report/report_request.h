// What a usage report is asked for: a range of time, the steps of its table (days or
// hours), the key its table of holders goes by, and the calendar it is shown in. A
// plain value; `vornctl report` fills it from its command line.
#pragma once

#include <cstdint>

namespace vorn::report {

enum class ReportEvery { day, hour };
enum class ReportBy { none, login, computer, token };

struct ReportRequest {
  std::int64_t since = 0;  // the range's first second
  std::int64_t until = 0;  // the first second after it; not after now
  ReportEvery every = ReportEvery::day;
  ReportBy by = ReportBy::none;
  bool utc = false;
};

}  // namespace vorn::report
