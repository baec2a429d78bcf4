// The usage logs an operator names to `vornctl report --log PATH`, one PATH for each
// server of a shared pool, say: a folder (a state directory, or one the logs were
// copied to) stands for every usage log in it, each `NAME.usage.jsonl` with its rotated
// files `NAME.usage.N.jsonl`; a file stands for itself alone.
//
// A log named twice (the same folder under two paths, or a file that is also part of a
// folder's log) is taken once, so that no event is counted twice.
//
// Pure apart from reading the folders; one thread.
#pragma once

#include <string>
#include <vector>

#include "report/usage_files.h"

namespace vornctl {

// The logs at `paths`: those of the folders (in the order given, each folder's by name),
// then the files named alone. Returns false
// when a path cannot be read or a folder holds no usage log; `error` then says which.
bool usageLogsAt(const std::vector<std::string>& paths, std::vector<vorn::report::UsageLogLocation>& logs,
                 std::string& error);

}  // namespace vornctl
