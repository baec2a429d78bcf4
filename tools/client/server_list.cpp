#include "tools/client/server_list.h"

#include <cctype>
#include <map>
#include <mutex>

namespace vorn::client {
namespace {

// A process names a few lists of servers. One that makes up many (a new list for each
// request) does not make this memory grow: it starts afresh instead, and each list
// then starts at its first server again.
constexpr std::size_t maxListsRemembered = 64;

// Which server of each list of several answered last, by the list's text.
class AnswerMemory {
 public:
  std::size_t positionIn(const std::string& urls) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = lastAnswered_.find(urls);
    return found == lastAnswered_.end() ? 0 : found->second;
  }

  void note(const std::string& urls, std::size_t position) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (lastAnswered_.size() >= maxListsRemembered && lastAnswered_.count(urls) == 0) {
      lastAnswered_.clear();
    }
    lastAnswered_[urls] = position;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::size_t> lastAnswered_;  // guarded by mutex_
};

// Never destroyed: a lease holder that an application keeps in a static object returns
// its token while the statics go, and may find this memory gone before it otherwise.
AnswerMemory& answerMemory() {
  static AnswerMemory* const memory = new AnswerMemory;
  return *memory;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// `url` without a trailing "/", or "" when it is not a plain HTTP URL.
std::string baseUrl(const std::string& url) {
  const std::string scheme = "http://";
  if (url.size() <= scheme.size()) return "";
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return "";
  }
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.size() > scheme.size() ? base : "";
}

}  // namespace

bool serverAddresses(const std::string& urls, std::vector<std::string>& addresses,
                     std::string& why) {
  addresses.clear();
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = urls.find(',', start);
    std::size_t begin = start;
    std::size_t end = comma == std::string::npos ? urls.size() : comma;
    while (begin < end && isBlank(urls[begin])) ++begin;
    while (end > begin && isBlank(urls[end - 1])) --end;
    const std::string url = urls.substr(begin, end - begin);
    const std::string base = baseUrl(url);
    if (base.empty()) {
      why = url.empty() && urls.find(',') != std::string::npos
                ? "an empty address in the server list \"" + urls + "\""
                : "not a plain HTTP server address: " + url;
      return false;
    }
    addresses.push_back(base);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

std::size_t firstServerToTry(const std::string& urls, std::size_t count) {
  if (count < 2) return 0;
  const std::size_t position = answerMemory().positionIn(urls);
  return position < count ? position : 0;
}

void noteServerAnswered(const std::string& urls, std::size_t position) {
  answerMemory().note(urls, position);
}

}  // namespace vorn::client
