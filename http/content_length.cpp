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
  // Taken straight from the stream's buffer, never asking it for more than is left of
  // the body: the client may keep its connection open after the body, and a read that
  // looked one byte further (as istream::ignore does) would wait for a byte that never
  // comes, until the connection's deadline closed it unanswered.
  std::streambuf* const source = in.rdbuf();
  char piece[4096];
  while (length > 0) {
    const std::streamsize wanted =
        static_cast<std::streamsize>(std::min<unsigned long>(length, sizeof piece));
    const std::streamsize got = source->sgetn(piece, wanted);
    if (got <= 0) {
      in.setstate(std::ios::eofbit | std::ios::failbit);
      return false;
    }
    length -= static_cast<unsigned long>(got);
  }
  return true;
}
