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
    followLine(c);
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

void BoundedInput::followLine(char c) {
  // The lines are the protocol text, the header lines, and the empty line (a CR
  // alone) that ends them, which alone may follow the last header line allowed: the
  // view ends within any other line there, before the parser has kept it.
  const std::size_t lastHeaderLine = 1 + maxHeaderLines;
  if (c == '\n') {
    if (++linesRead_ > lastHeaderLine) end();
    fieldLength_ = 0;
    lineKind_ = LineKind::name;
    formTypeMatched_ = 0;
    return;
  }
  if (linesRead_ == lastHeaderLine && (fieldLength_ > 0 || c != '\r')) {
    end();
    return;
  }
  if (fieldLength_ < sizeof line_) line_[fieldLength_] = c;
  ++fieldLength_;
  switch (lineKind_) {
    case LineKind::name:
      if (c != ':') return;
      lineKind_ = kindOfName();
      // The first pair of a Cookie line needs no ';' before it.
      if (lineKind_ == LineKind::cookie && ++cookiePairs_ > maxCookiePairs) end();
      return;
    case LineKind::contentType: {
      if (!mayPostAForm_) return;
      static constexpr char formType[] = "x-www-form-urlencoded";
      // The type's first letter appears in it only once, so a mismatch can only be
      // the start of a new match.
      const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      formTypeMatched_ = lower == formType[formTypeMatched_] ? formTypeMatched_ + 1
                         : lower == formType[0]             ? 1
                                                            : 0;
      if (formTypeMatched_ == sizeof formType - 1) end();
      return;
    }
    case LineKind::cookie:
      if (c == ';' && ++cookiePairs_ > maxCookiePairs) end();
      return;
    case LineKind::other:
      return;
  }
}

BoundedInput::LineKind BoundedInput::kindOfName() const {
  // The name as dlib's parser keys the header, trimmed, compared in any case; dlib
  // itself looks only at lines that start with the name and its colon.
  const std::size_t colon = fieldLength_ - 1;
  if (colon >= sizeof line_) return LineKind::other;
  std::string name(line_, colon);
  const std::size_t first = name.find_first_not_of(" \t");
  if (first == std::string::npos) return LineKind::other;
  name = name.substr(first, name.find_last_not_of(" \t") - first + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "content-type") return LineKind::contentType;
  if (name == "cookie") return LineKind::cookie;
  return LineKind::other;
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
