#include "policy/policy_line.h"

#include "log/utf8.h"

namespace vorn::policy {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

PolicyLine splitPolicyLine(std::string_view line, int lineNumber) {
  PolicyLine result;
  // The column of each byte's character, found once for the whole line.
  std::vector<int> columns(line.size() + 1);
  int column = 1;
  for (std::size_t i = 0; i < line.size();) {
    // Most of a policy is ASCII, a character a byte, which needs no decoding.
    const std::size_t length =
        static_cast<unsigned char>(line[i]) < 0x80 ? 1 : utf8SequenceLength(line.substr(i));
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
