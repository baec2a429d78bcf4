// The escaping of a value in a request's query, the same on every system.
#include <string>

#include "tools/client/http_exchange.h"

namespace vorn::client {

std::string urlEscape(const std::string& value) {
  static constexpr char hexDigits[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      escaped += c;
    } else {
      escaped += '%';
      escaped += hexDigits[byte >> 4];
      escaped += hexDigits[byte & 15];
    }
  }
  return escaped;
}

}  // namespace vorn::client
