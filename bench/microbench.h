// The micro-benchmarks of vorn-microbench, registered by its main once it knows where
// the state directories go.
#pragma once

#include <string>

void registerRecordSaveBenchmarks(const std::string& diskParent, const std::string& tmpfsParent);
void registerStatusPageBenchmarks(const std::string& tmpfsParent);
void registerFlushBenchmarks(const std::string& diskParent);
void registerUsageReportBenchmarks(const std::string& diskParent);
void registerSeatCountsBenchmarks();
