#include "metrics/scrape_address.h"

#include <cstddef>

namespace vorn {
namespace {

// Reads a decimal number of 1 to 5 digits without a leading zero (other than "0"
// itself) from `text` at `at`, up to the first character that is not a digit.
bool readNumber(const std::string& text, std::size_t& at, long& number) {
  const std::size_t start = at;
  number = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 5) {
    number = number * 10 + (text[at] - '0');
    ++at;
  }
  const std::size_t digits = at - start;
  if (digits == 0) return false;
  if (digits > 1 && text[start] == '0') return false;
  return at == text.size() || text[at] < '0' || text[at] > '9';
}

}  // namespace

bool isScrapeAddressValid(const std::string& text) {
  std::size_t at = 0;
  long number = 0;
  for (int group = 0; group < 4; ++group) {
    if (!readNumber(text, at, number) || number > 255) return false;
    const char separator = group < 3 ? '.' : ':';
    if (at >= text.size() || text[at] != separator) return false;
    ++at;
  }
  return readNumber(text, at, number) && at == text.size() && number >= 1 && number <= 65535;
}

}  // namespace vorn
