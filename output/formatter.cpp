#include "output/formatter.h"

#include <ctime>
#include <limits>

#include "log/service_name.h"
#include "log/visible_text.h"
#include "platform/local_time.h"
#include "state/data.h"
#include "state/profile.h"
#include "tokens/grant_text.h"

namespace vorn {

void Formatter::text(const char* label, std::string value) {
  text(std::string(label) + value);
}

void Formatter::text(const char* label, const char* value) {
  text(std::string(label) + value);
}

}  // namespace vorn

std::string makeTitle(const Data& data) {
  std::string title = std::string(serviceName) + " - " + vorn::profile().managedSoftwareName();
  if (!data.instanceLabel.empty()) title += " - " + data.instanceLabel;
  for (char& c : title) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // The title goes to the console, whose window title it also sets: a label with
  // control characters in it would command the terminal. Escaped after the upper
  // case, which would turn "\x1B" into "\X1B".
  return vorn::visibleText(title) + "\n";
}

void writeServerInfo(vorn::Formatter& formatter, const Data& data) {
  formatter.title(makeTitle(data));
  formatter.section("Floating Token Server");
  formatter.text("Version: ", serverVersion);
  formatter.text("Started at: ", formatTime(data.startTime));
  formatter.section("Managed Software");
  formatter.text("Name: ", vorn::profile().managedSoftwareName());
  formatter.text("Token type: ", vorn::profile().tokenTypeName(vorn::profile().tokenType()));
  formatter.text("Token count: ", std::to_string(data.tokenCount));
}

std::string formatTime(std::int64_t seconds) {
  if constexpr (sizeof(std::time_t) < sizeof(std::int64_t)) {
    if (seconds < static_cast<std::int64_t>(std::numeric_limits<std::time_t>::min()) ||
        seconds > static_cast<std::int64_t>(std::numeric_limits<std::time_t>::max())) {
      return "Failed";
    }
  }
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (!platform::toLocalTime(time, local)) return "Failed";
  // The form that "%c" gives in the C locale of the Windows runtime, written out so
  // that the server shows the same times on every platform.
  char buffer[255];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%m/%d/%y %H:%M:%S", &local);
  if (length == 0) return "Failed";
  return std::string(buffer, length);
}
