// Test support for the usage report: a small usage log of one Monday morning whose
// report was worked out by hand (usage_report_test.cpp holds the figures), and the
// writing of usage files into a state directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vornctl::fixture {

// 2026-11-30 00:00 UTC, and a time of that day.
constexpr std::int64_t monday = 1795996800;
constexpr std::int64_t at(int hour, int minute) { return monday + hour * 3600 + minute * 60; }

// The record's store name, as the server and vornctl derive it.
std::string storeName();

// The morning's log, one line each, in the order the server wrote them.
std::vector<std::string> mondayLines();

// Writes `lines`, each with its line end, and then `tail` as it is, to `fileName` in
// `folder`.
void writeUsageFile(const std::string& folder, const std::string& fileName,
                    const std::vector<std::string>& lines, const std::string& tail = "");

// A grant line of the morning's shape, for tests that build logs of their own.
std::string grantLine(const std::string& time, const std::string& token, const std::string& login,
                      const std::string& computer);

}  // namespace vornctl::fixture
