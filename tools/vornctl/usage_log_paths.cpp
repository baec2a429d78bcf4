#include "tools/vornctl/usage_log_paths.h"

#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

namespace vornctl {

using namespace vorn::report;
namespace {

namespace fs = std::filesystem;

// One spelling of a path for every way of naming it, so that a log named twice is
// known; the path as given when it cannot be resolved.
std::string sameness(const fs::path& path) {
  std::error_code failure;
  const fs::path resolved = fs::weakly_canonical(path, failure);
  return failure ? path.lexically_normal().string() : resolved.string();
}

// The logs in `folder`, by name.
bool logsInFolder(const std::string& folder, std::vector<UsageLogLocation>& found,
                  std::string& error) {
  std::set<std::string> names;
  std::error_code failure;
  for (fs::directory_iterator entry(folder, failure), end; !failure && entry != end;
       entry.increment(failure)) {
    if (const std::optional<std::string> name =
            UsageLogReader::logNameOf(entry->path().filename().string())) {
      names.insert(*name);
    }
  }
  if (failure) {
    error = "cannot read the folder " + folder + " (" + failure.message() + ")";
    return false;
  }
  if (names.empty()) {
    error = "no usage log in " + folder + " (no file NAME.usage.jsonl or NAME.usage.N.jsonl)";
    return false;
  }
  for (const std::string& name : names) found.push_back({folder, name, ""});
  return true;
}

}  // namespace

bool usageLogsAt(const std::vector<std::string>& paths, std::vector<UsageLogLocation>& logs,
                 std::string& error) {
  std::vector<UsageLogLocation> folderLogs;
  std::vector<UsageLogLocation> files;
  for (const std::string& path : paths) {
    std::error_code failure;
    const fs::file_status status = fs::status(path, failure);
    if (failure || status.type() == fs::file_type::not_found) {
      error = "cannot read " + path + " (" +
              (failure ? failure.message() : std::string("no such file or folder")) + ")";
      return false;
    }
    if (fs::is_directory(status)) {
      if (!logsInFolder(path, folderLogs, error)) return false;
    } else {
      files.push_back({"", "", path});
    }
  }
  // What each log covers: "<folder>/<name>" for a folder's log, the path of a file.
  std::set<std::string> seen;
  const auto take = [&](const UsageLogLocation& log, const std::string& covers) {
    if (seen.insert(covers).second) logs.push_back(log);
  };
  for (const UsageLogLocation& log : folderLogs) {
    take(log, (fs::path(sameness(log.folder)) / log.name).string());
  }
  for (const UsageLogLocation& log : files) {
    const fs::path file(log.file);
    const std::optional<std::string> name = UsageLogReader::logNameOf(file.filename().string());
    const fs::path parent = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    const std::string folder = sameness(parent);
    // A file of a folder's log named too is read with that log.
    if (name && seen.count((fs::path(folder) / *name).string()) != 0) continue;
    take(log, (fs::path(folder) / file.filename()).string());
  }
  return true;
}

}  // namespace vornctl
