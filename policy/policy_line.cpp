#include "policy/policy_line.h"

namespace vorn::policy {
namespace {

// The length of the well-formed UTF-8 sequence at `text[i]`, or 0 when it is not one
// (stray continuation, cut sequence, overlong form, surrogate, beyond U+10FFFF).
std::size_t utf8Length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's bounds
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

PolicyLine splitPolicyLine(std::string_view line, int lineNumber) {
  PolicyLine result;
  // The column of each byte's character, found once for the whole line.
  std::vector<int> columns(line.size() + 1);
  int column = 1;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t length = utf8Length(line, i);
    if (length == 0) {
      result.error = PolicyError{lineNumber, column,
                                 "invalid UTF-8: a policy is UTF-8 text; save the file as UTF-8"};
      return result;
    }
    for (std::size_t k = 0; k < length; ++k) columns[i + k] = column;
    i += length;
    ++column;
  }
  columns[line.size()] = column;

  std::size_t i = 0;
  while (i < line.size()) {
    if (isBlank(line[i])) {
      ++i;
      continue;
    }
    if (line[i] == '#') break;
    PolicyWord word;
    word.column = columns[i];
    if (line[i] == '"') {
      const std::size_t close = line.find('"', i + 1);
      if (close == std::string_view::npos) {
        result.error = PolicyError{lineNumber, columns[i],
                                   "unterminated quote: expected a closing \" on the same line"};
        return result;
      }
      word.text = std::string(line.substr(i + 1, close - i - 1));
      word.quoted = true;
      i = close + 1;
      if (i < line.size() && !isBlank(line[i]) && line[i] != '#') {
        result.error = PolicyError{lineNumber, columns[i],
                                   "expected a blank after the closing quote"};
        return result;
      }
    } else {
      const std::size_t start = i;
      while (i < line.size() && !isBlank(line[i]) && line[i] != '#' && line[i] != '"') ++i;
      if (i < line.size() && line[i] == '"') {
        result.error = PolicyError{lineNumber, columns[i],
                                   "expected a blank before the quote: a quote opens a whole word"};
        return result;
      }
      word.text = std::string(line.substr(start, i - start));
    }
    result.words.push_back(std::move(word));
  }
  return result;
}

}  // namespace vorn::policy
