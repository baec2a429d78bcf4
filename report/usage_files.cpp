#include "report/usage_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace vorn::report {
namespace {

// Read in pieces this large; a longer line (a `leases` line of a large pool) makes
// room for itself.
constexpr std::size_t readPiece = std::size_t{1} << 20;

// Every line begins so; inside a line's strings a quote is escaped, so these bytes
// start a line's object wherever they appear.
constexpr std::string_view lineStart = "{\"time\":";

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The N of "<name>.usage.N.jsonl", 0 for "<name>.usage.jsonl", -1 for any other name.
std::int64_t fileNumber(const std::string& fileName, const std::string& name) {
  const std::string prefix = name + ".usage.";
  const std::string suffix = "jsonl";
  if (fileName.size() < prefix.size() + suffix.size()) return -1;
  if (fileName.compare(0, prefix.size(), prefix) != 0) return -1;
  if (fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0) return -1;
  std::string middle = fileName.substr(prefix.size(), fileName.size() - prefix.size() - suffix.size());
  if (middle.empty()) return 0;
  if (middle.back() != '.') return -1;
  middle.pop_back();
  if (middle.empty() || middle.size() > 9) return -1;
  if (!std::all_of(middle.begin(), middle.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  const std::int64_t number = std::stoll(middle);
  return number > 0 ? number : -1;
}

}  // namespace

struct UsageLogReader::OpenFile {
  std::string path;
  std::ifstream in;
  std::vector<char> buffer;
  std::size_t begin = 0;    // the next line starts here
  std::size_t end = 0;      // bytes read into the buffer
  std::size_t scanned = 0;  // searched for a line end up to here
  bool drained = false;     // the file has nothing more
  std::uint64_t lineNumber = 0;

  // The next line without its line end; `complete` is false for a last line that has
  // none. Returns false at the end of the file.
  bool next(std::string_view& line, bool& complete) {
    for (;;) {
      const std::size_t from = std::max(begin, scanned);
      const void* found =
          from < end ? std::memchr(buffer.data() + from, '\n', end - from) : nullptr;
      if (found != nullptr) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data());
        line = std::string_view(buffer.data() + begin, at - begin);
        begin = scanned = at + 1;
        complete = true;
        ++lineNumber;
        return true;
      }
      scanned = end;
      if (drained) {
        if (begin == end) return false;
        line = std::string_view(buffer.data() + begin, end - begin);
        begin = scanned = end;
        complete = false;
        ++lineNumber;
        return true;
      }
      if (begin > 0) {
        std::memmove(buffer.data(), buffer.data() + begin, end - begin);
        end -= begin;
        scanned -= begin;
        begin = 0;
      }
      if (buffer.size() - end < readPiece) buffer.resize(end + readPiece);
      in.read(buffer.data() + end, static_cast<std::streamsize>(buffer.size() - end));
      const std::streamsize got = in.gcount();
      end += static_cast<std::size_t>(got);
      drained = got == 0;
    }
  }

  // Back to the first line, which is still in the buffer: it was the only line taken.
  void rewind() {
    begin = scanned = 0;
    lineNumber = 0;
  }
};

UsageLogReader::UsageLogReader(UsageLogLocation location) : location_(std::move(location)) {}

UsageLogReader::~UsageLogReader() = default;

std::string UsageLogReader::currentFileName(const std::string& name) {
  return name + ".usage.jsonl";
}

std::string UsageLogReader::rotatedFileName(const std::string& name, std::uint64_t number) {
  return name + ".usage." + std::to_string(number) + ".jsonl";
}

std::optional<std::string> UsageLogReader::logNameOf(const std::string& fileName) {
  const std::size_t at = fileName.rfind(".usage.");
  if (at == std::string::npos || at == 0) return std::nullopt;
  std::string name = fileName.substr(0, at);
  if (fileNumber(fileName, name) < 0) return std::nullopt;
  return name;
}

bool UsageLogReader::open(std::int64_t since) {
  return location_.file.empty() ? openFolder(since) : openOneFile();
}

bool UsageLogReader::openOneFile() {
  auto file = std::make_unique<OpenFile>();
  file->path = location_.file;
  file->in.open(file->path, std::ios::binary);
  if (!file->in) {
    error_ = "cannot read " + file->path + " (" + std::strerror(errno) + ")";
    return false;
  }
  files_.push_back(std::move(file));
  return true;
}

bool UsageLogReader::openFolder(std::int64_t since) {
  const std::string& folder = location_.folder;
  const std::string& name = location_.name;
  std::vector<std::int64_t> numbers;
  std::error_code failure;
  for (std::filesystem::directory_iterator entry(folder, failure), end; !failure && entry != end;
       entry.increment(failure)) {
    const std::int64_t number = fileNumber(entry->path().filename().string(), name);
    if (number >= 0) numbers.push_back(number);
  }
  const std::string current = (std::filesystem::path(folder) / currentFileName(name)).string();
  if (failure) {
    error_ = "cannot read the folder " + folder + " (" + failure.message() + ")";
    return false;
  }
  if (numbers.empty()) {
    error_ = "no usage log: " + current + " does not exist";
    return false;
  }
  std::sort(numbers.begin(), numbers.end());
  std::string newerFirstLine;
  for (const std::int64_t number : numbers) {
    auto file = std::make_unique<OpenFile>();
    file->path = (std::filesystem::path(folder) /
                  (number == 0 ? currentFileName(name) : rotatedFileName(name, number)))
                     .string();
    // The folder is the server's state directory, which the server's user may write:
    // a name there that is a link, a fifo, or a file with another name elsewhere is not
    // read, so that root's report neither takes in another file nor waits on a fifo.
    std::error_code statusFailure;
    const std::filesystem::file_status status =
        std::filesystem::symlink_status(file->path, statusFailure);
    std::error_code linksFailure;
    const std::uintmax_t links = std::filesystem::hard_link_count(file->path, linksFailure);
    if ((!statusFailure && !std::filesystem::is_regular_file(status)) ||
        (!linksFailure && links > 1)) {
      error_ = "cannot read " + file->path +
               " (not a regular file of one link, so it is left alone)";
      return false;
    }
    file->in.open(file->path, std::ios::binary);
    if (!file->in) {
      // The oldest file may have been deleted by a rotation since the folder was read.
      if (errno == ENOENT) continue;
      error_ = "cannot read " + file->path + " (" + std::strerror(errno) + ")";
      return false;
    }
    std::string_view first;
    bool complete = false;
    UsageLine line;
    const bool hasLine = file->next(first, complete);
    // Lines before it carry at most its time, so when that is before `since` no older
    // file has a line the report counts.
    const bool beginsBefore = hasLine && complete && readUsageLine(first, line) &&
                              (line.event == UsageEvent::start ||
                               line.event == UsageEvent::leases) &&
                              line.time < since;
    // A rotation between two openings shows one file under two names.
    const bool seenAlready = hasLine && !newerFirstLine.empty() && first == newerFirstLine;
    newerFirstLine = hasLine ? std::string(first) : std::string();
    file->rewind();
    if (!seenAlready) files_.push_back(std::move(file));
    if (beginsBefore) break;
  }
  return true;
}

std::vector<std::string> UsageLogReader::paths() const {
  std::vector<std::string> paths;
  for (auto file = files_.rbegin(); file != files_.rend(); ++file) paths.push_back((*file)->path);
  return paths;
}

void UsageLogReader::settle(bool beforeStart) {
  if (unsettled_.empty()) return;
  if (beforeStart) {
    counts_.cutLines.push_back(unsettled_);
  } else if (counts_.invalidLines++ == 0) {
    counts_.firstInvalid = unsettled_;
  }
  unsettled_.clear();
}

bool UsageLogReader::next(UsageLine& line) {
  // An invalid line is known for what it is by the line after it: before a start, it
  // is the last one a crash cut short (the server starts on a new line).
  while (reading_ < files_.size()) {
    OpenFile& source = *files_[files_.size() - 1 - reading_];
    std::string_view text;
    bool complete = false;
    if (!source.next(text, complete)) {
      settle(false);
      ++reading_;
      continue;
    }
    if (isBlank(text)) continue;
    if (readUsageLine(text, line)) {
      settle(line.event == UsageEvent::start);
      ++counts_.lines;
      return true;
    }
    const std::string place = source.path + " line " + std::to_string(source.lineNumber);
    const std::size_t resumed = text.rfind(lineStart);
    settle(false);
    if (resumed != 0 && resumed != std::string_view::npos &&
        readUsageLine(text.substr(resumed), line)) {
      counts_.cutLines.push_back(place);
      ++counts_.lines;
      return true;
    }
    if (complete) {
      unsettled_ = place;
    } else {
      counts_.cutLines.push_back(place);
    }
  }
  return false;
}

}  // namespace vorn::report
