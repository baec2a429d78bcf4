#include "policy/policy_line.h"

#include "log/utf8.h"

namespace vorn::policy {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The column of each byte of a line of valid UTF-8, found as the split moves forward:
// a character is a byte that does not continue a sequence.
class Columns {
 public:
  explicit Columns(std::string_view line) : line_(line) {}

  int at(std::size_t byte) {
    for (; counted_ < byte; ++counted_) {
      if ((static_cast<unsigned char>(line_[counted_]) & 0xC0) != 0x80) ++column_;
    }
    return column_;
  }

 private:
  std::string_view line_;
  std::size_t counted_ = 0;  // bytes before this are counted in column_
  int column_ = 1;           // of the byte at counted_
};

// The error of the line's first byte that is not UTF-8, if any.
std::optional<PolicyError> invalidUtf8(std::string_view line, int lineNumber) {
  int column = 1;
  for (std::size_t i = 0; i < line.size(); ++column) {
    // Most of a policy is ASCII, a character a byte, which needs no decoding.
    const std::size_t length =
        static_cast<unsigned char>(line[i]) < 0x80 ? 1 : utf8SequenceLength(line.substr(i));
    if (length == 0) {
      return PolicyError{lineNumber, column, "invalid UTF-8: a policy is UTF-8 text; save the file as UTF-8"};
    }
    i += length;
  }
  return std::nullopt;
}

}  // namespace

void splitPolicyLine(std::string_view line, int lineNumber, PolicyLine& split) {
  split.words.clear();
  split.error = invalidUtf8(line, lineNumber);
  if (split.error) return;
  Columns columns(line);
  std::size_t i = 0;
  while (i < line.size()) {
    if (isBlank(line[i])) {
      ++i;
      continue;
    }
    if (line[i] == '#') break;
    PolicyWord word;
    word.column = columns.at(i);
    if (line[i] == '"') {
      const std::size_t close = line.find('"', i + 1);
      if (close == std::string_view::npos) {
        split.error = PolicyError{lineNumber, columns.at(i),
                                  "unterminated quote: expected a closing \" on the same line"};
        return;
      }
      word.text = line.substr(i + 1, close - i - 1);
      word.quoted = true;
      i = close + 1;
      if (i < line.size() && !isBlank(line[i]) && line[i] != '#') {
        split.error = PolicyError{lineNumber, columns.at(i), "expected a blank after the closing quote"};
        return;
      }
    } else {
      const std::size_t start = i;
      while (i < line.size() && !isBlank(line[i]) && line[i] != '#' && line[i] != '"') ++i;
      if (i < line.size() && line[i] == '"') {
        split.error = PolicyError{lineNumber, columns.at(i),
                                  "expected a blank before the quote: a quote opens a whole word"};
        return;
      }
      word.text = line.substr(start, i - start);
    }
    split.words.push_back(word);
  }
}

}  // namespace vorn::policy
