#include "http/bounded_input.h"

#include <cctype>
#include <cstring>
#include <string>

namespace vorn {

BoundedInput::int_type BoundedInput::underflow() {
  if (left_ == 0) return traits_type::eof();
  if (fieldLength_ < longestField) return source_->sgetc();
  return atFieldLimit(false);
}

BoundedInput::int_type BoundedInput::uflow() {
  if (left_ == 0) return traits_type::eof();
  const int_type c = fieldLength_ < longestField ? source_->sbumpc() : atFieldLimit(true);
  if (traits_type::eq_int_type(c, traits_type::eof())) return c;
  --left_;
  follow(traits_type::to_char_type(c));
  return c;
}

BoundedInput::int_type BoundedInput::atFieldLimit(bool take) {
  const int_type cr = traits_type::to_int_type('\r');
  if (!heldCr_) {
    const int_type c = source_->sgetc();
    if (!traits_type::eq_int_type(c, cr)) return take ? source_->sbumpc() : c;
    // This CR would be the 65536th byte the parser keeps of its field (or a later
    // one): when it ends the line, the LF after it is handed out in its place.
    source_->sbumpc();
    const int_type next = source_->sgetc();
    if (traits_type::eq_int_type(next, traits_type::to_int_type('\n'))) {
      return take ? source_->sbumpc() : next;
    }
    heldCr_ = true;
  }
  if (take) heldCr_ = false;
  return cr;
}

void BoundedInput::follow(char c) {
  if (part_ == Part::line) {
    if (c != '\n') {
      if (mayPostAForm_ && fieldLength_ < sizeof line_) line_[fieldLength_] = c;
      ++fieldLength_;
      return;
    }
    if (mayPostAForm_ && lineDeclaresAForm()) left_ = 0;
    fieldLength_ = 0;
    return;
  }
  if (c != ' ' && c != '\n') {
    if (part_ == Part::method && fieldLength_ < sizeof method_) method_[fieldLength_] = c;
    ++fieldLength_;
    return;
  }
  if (part_ == Part::method) {
    mayPostAForm_ = methodMaySendAForm();
    part_ = Part::target;
  } else {
    part_ = Part::line;
  }
  fieldLength_ = 0;
}

bool BoundedInput::lineDeclaresAForm() const {
  // Compared as dlib's parser compares it, and a little more widely: the name in any
  // case, blanks around the value, the value in any case up to a ';'.
  const std::size_t kept = fieldLength_ < sizeof line_ ? fieldLength_ : sizeof line_;
  std::string line(line_, kept);
  for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr char name[] = "content-type:";
  if (line.compare(0, sizeof name - 1, name) != 0) return false;
  const std::size_t end = line.find(';');
  // A line cut off before its ';' holds a value longer than the form's type.
  if (end == std::string::npos && kept < fieldLength_) return false;
  std::string value = line.substr(sizeof name - 1, end == std::string::npos ? std::string::npos
                                                                         : end - (sizeof name - 1));
  const std::size_t first = value.find_first_not_of(" \t");
  const std::size_t last = value.find_last_not_of(" \t\r");
  if (first == std::string::npos) return false;
  return value.compare(first, last - first + 1, "application/x-www-form-urlencoded") == 0;
}

bool BoundedInput::methodMaySendAForm() const {
  for (const char* word : {"post", "put"}) {
    if (fieldLength_ != std::strlen(word)) continue;
    bool same = true;
    for (std::size_t i = 0; i < fieldLength_ && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(method_[i])) == word[i];
    }
    if (same) return true;
  }
  return false;
}

}  // namespace vorn
