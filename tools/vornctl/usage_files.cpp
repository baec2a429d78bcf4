#include "tools/vornctl/usage_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace vornctl {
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

UsageLogReader::UsageLogReader(std::string folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)) {}

UsageLogReader::~UsageLogReader() = default;

std::string UsageLogReader::currentFileName(const std::string& name) {
  return name + ".usage.jsonl";
}

std::string UsageLogReader::rotatedFileName(const std::string& name, std::uint64_t number) {
  return name + ".usage." + std::to_string(number) + ".jsonl";
}

bool UsageLogReader::open(std::int64_t since) {
  std::vector<std::int64_t> numbers;
  std::error_code failure;
  for (std::filesystem::directory_iterator entry(folder_, failure), end; !failure && entry != end;
       entry.increment(failure)) {
    const std::int64_t number = fileNumber(entry->path().filename().string(), name_);
    if (number >= 0) numbers.push_back(number);
  }
  const std::string current = (std::filesystem::path(folder_) / currentFileName(name_)).string();
  if (failure) {
    error_ = "cannot read the folder " + folder_ + " (" + failure.message() + ")";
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
    file->path = (std::filesystem::path(folder_) /
                  (number == 0 ? currentFileName(name_) : rotatedFileName(name_, number)))
                     .string();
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

void UsageLogReader::read(const std::function<bool(const UsageLine&)>& take) {
  UsageLine line;
  // An invalid line is known for what it is by the line after it: before a start, it
  // is the last one a crash cut short (the server starts on a new line).
  std::string unsettled;
  const auto settle = [&](bool beforeStart) {
    if (unsettled.empty()) return;
    if (beforeStart) {
      counts_.cutLines.push_back(unsettled);
    } else if (counts_.invalidLines++ == 0) {
      counts_.firstInvalid = unsettled;
    }
    unsettled.clear();
  };
  const auto hand = [&](const UsageLine& valid) {
    settle(valid.event == UsageEvent::start);
    ++counts_.lines;
    return take(valid);
  };
  for (auto file = files_.rbegin(); file != files_.rend(); ++file) {
    OpenFile& source = **file;
    std::string_view text;
    bool complete = false;
    while (source.next(text, complete)) {
      if (isBlank(text)) continue;
      if (readUsageLine(text, line)) {
        if (!hand(line)) return;
        continue;
      }
      const std::string place = source.path + " line " + std::to_string(source.lineNumber);
      const std::size_t resumed = text.rfind(lineStart);
      if (resumed != 0 && resumed != std::string_view::npos &&
          readUsageLine(text.substr(resumed), line)) {
        settle(false);
        counts_.cutLines.push_back(place);
        if (!hand(line)) return;
        continue;
      }
      settle(false);
      if (complete) {
        unsettled = place;
      } else {
        counts_.cutLines.push_back(place);
      }
    }
    settle(false);
  }
}

}  // namespace vornctl
