// The calendar dates of the date setting, and the times of the usage log. The state
// keeps the date as seconds since 1970-01-01 00:00 UTC; the operator reads and types
// it as YYYY-MM-DD. Both directions
// use the proleptic Gregorian calendar in UTC, so a date means the same second on
// every computer whatever its time zone. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorn {

// The midnight (UTC) of `text`, which must be exactly YYYY-MM-DD: four digits, two,
// two, joined by "-", naming a real day of a year from 1970 to 9999. Anything else
// (2026-02-30, 2026-2-3, a blank) gives nothing.
std::optional<std::int64_t> parseDate(const std::string& text);

// `seconds` as YYYY-MM-DD, with " hh:mm:ss UTC" added when it is not a midnight, so a
// value that was not typed as a date still shows what it holds. Any 64-bit value is
// accepted (years beyond 9999 or before 1 are written in full, with a sign).
std::string formatDate(std::int64_t seconds);

// `seconds` in ISO 8601, UTC, to the second: "2026-12-13T07:30:00Z".
std::string formatIsoTime(std::int64_t seconds);

}  // namespace vorn
