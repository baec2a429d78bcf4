// Test support for the usage report: a small usage log of one Monday morning whose
// report was worked out by hand (usage_report_test.cpp holds the figures), and the
// writing of usage files into a state directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::report::fixture {

// 2026-11-30 00:00 UTC, and a time of that day.
constexpr std::int64_t monday = 1795996800;
constexpr std::int64_t at(int hour, int minute) { return monday + hour * 3600 + minute * 60; }

// The record's store name, as the server and vornctl derive it.
std::string storeName();

// The morning's log, one line each, in the order the server wrote them.
std::vector<std::string> mondayLines();

// The seat policy's rules that refuse grants in policyMondayLines().
inline constexpr char labRule[] = "MAX 2 HOST_GROUP lab (line 6)";
inline constexpr char excludeRule[] = "EXCLUDE USER \"mal lory\" (line 9)";

// The morning with a seat policy that turns clients away too: labRule refuses fay 4
// times and 100 other clients at 09:10-09:11 and dan twice at 10:41, excludeRule
// refuses mal lory once at 09:10, 5 other clients are refused at 10:40 by a rule the
// line does not name, and gus is refused 3 times at 11:40 for a reason ("quota") this
// vornctl does not know.
std::vector<std::string> policyMondayLines();

// Writes `lines`, each with its line end, and then `tail` as it is, to `fileName` in
// `folder`.
void writeUsageFile(const std::string& folder, const std::string& fileName,
                    const std::vector<std::string>& lines, const std::string& tail = "");

// A grant line of the morning's shape, for tests that build logs of their own.
std::string grantLine(const std::string& time, const std::string& token, const std::string& login,
                      const std::string& computer);

}  // namespace vorn::report::fixture
