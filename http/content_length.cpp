#include "http/content_length.h"

#include <algorithm>

bool readContentLength(const std::string& text, unsigned long maxLength, unsigned long& length) {
  const char* blanks = " \t";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return false;
  const std::size_t last = text.find_last_not_of(blanks);

  unsigned long value = 0;
  for (std::size_t i = first; i <= last; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const unsigned long digit = static_cast<unsigned long>(text[i] - '0');
    // Stops before the value passes the maximum, so it can never overflow.
    if (value > maxLength / 10) return false;
    value *= 10;
    if (digit > maxLength - value) return false;
    value += digit;
  }
  length = value;
  return true;
}

bool skipBody(std::istream& in, unsigned long length) {
  // Each piece fits a stream size whatever the width of `length`.
  constexpr unsigned long piece = 64 * 1024;
  while (length > 0) {
    const std::streamsize wanted = static_cast<std::streamsize>(std::min(length, piece));
    in.ignore(wanted);
    if (in.gcount() != wanted) return false;
    length -= static_cast<unsigned long>(wanted);
  }
  return true;
}
