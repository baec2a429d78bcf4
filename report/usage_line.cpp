#include "report/usage_line.h"

#include <array>
#include <functional>

#include "report/report_time.h"

namespace vorn::report {
namespace {

// Deeper values than this in a member the report does not use are refused rather than
// followed: a line is the server's, and the server nests two levels.
constexpr int deepestValue = 32;

// The bytes a JSON string holds as they are: printable ASCII but the quote and the
// backslash.
constexpr std::array<bool, 256> plainBytes = [] {
  std::array<bool, 256> plain{};
  for (int byte = 0x20; byte < 0x80; ++byte) plain[byte] = byte != '"' && byte != '\\';
  return plain;
}();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, std::uint32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at `p` (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when there is none.
std::size_t utf8Length(const char* p, const char* end) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  const auto follows = [&](std::size_t i, unsigned char low, unsigned char high) {
    return p + i < end && byte(i) >= low && byte(i) <= high;
  };
  const unsigned char first = byte(0);
  if (first >= 0xC2 && first <= 0xDF) return follows(1, 0x80, 0xBF) ? 2 : 0;
  if (first >= 0xE0 && first <= 0xEF) {
    const unsigned char low = first == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = first == 0xED ? 0x9F : 0xBF;
    return follows(1, low, high) && follows(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (first >= 0xF0 && first <= 0xF4) {
    const unsigned char low = first == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = first == 0xF4 ? 0x8F : 0xBF;
    return follows(1, low, high) && follows(2, 0x80, 0xBF) && follows(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

class Scanner {
 public:
  // `scratch` takes the strings passed over.
  Scanner(std::string_view text, std::string& scratch)
      : p_(text.data()), end_(text.data() + text.size()), scratch_(scratch) {}

  bool atEnd() {
    skipBlanks();
    return p_ == end_;
  }

  // An object, each member's name handed to `member`, which reads its value. Returns
  // false when the object is not well formed or `member` returned false.
  template <typename Member>
  bool object(Member&& member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    std::string name;
    do {
      if (!string(name) || !take(':') || !member(name)) return false;
    } while (take(','));
    return take('}');
  }

  // An array, `element` reading each value.
  template <typename Element>
  bool array(Element&& element) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!element()) return false;
    } while (take(','));
    return take(']');
  }

  // A string, unescaped into `out`.
  bool string(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    for (;;) {
      const char* plain = p_;
      while (p_ < end_ && plainBytes[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(plain, static_cast<std::size_t>(p_ - plain));
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!escape(out)) return false;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      const std::size_t length = utf8Length(p_, end_);
      if (length == 0) return false;
      out.append(p_, length);
      p_ += length;
    }
  }

  // A number that is whole and fits 64 bits.
  bool integer(std::int64_t& out) {
    skipBlanks();
    const char* start = p_;
    bool whole = false;
    if (!number(whole) || !whole) return false;
    const bool negative = *start == '-';
    std::int64_t value = 0;
    for (const char* d = start + (negative ? 1 : 0); d < p_; ++d) {
      const int digit = *d - '0';
      if (value > (INT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
    }
    out = negative ? -value : value;
    return true;
  }

  bool boolean(bool& out) {
    skipBlanks();
    if (word("true")) {
      out = true;
      return true;
    }
    out = false;
    return word("false");
  }

  // Any value, checked and passed over.
  bool skipValue(int depth = 0) {
    skipBlanks();
    if (p_ == end_ || depth > deepestValue) return false;
    switch (*p_) {
      case '"':
        return string(scratch_);
      case '{':
        return object([&](const std::string&) { return skipValue(depth + 1); });
      case '[':
        return array([&] { return skipValue(depth + 1); });
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default: {
        bool whole = false;
        return number(whole);
      }
    }
  }

 private:
  void skipBlanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool take(char c) {
    skipBlanks();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool word(std::string_view text) {
    if (static_cast<std::size_t>(end_ - p_) < text.size()) return false;
    if (std::string_view(p_, text.size()) != text) return false;
    p_ += text.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?; `whole` tells whether it had neither
  // a fraction nor an exponent.
  bool number(bool& whole) {
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    whole = true;
    if (p_ < end_ && *p_ == '.') {
      whole = false;
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ < end_ && isDigit(*p_)) ++p_;
    return p_ > start;
  }

  // The escape after a backslash.
  bool escape(std::string& out) {
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t codePoint = 0;
    if (!hex4(codePoint)) return false;
    if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) return false;  // a second half alone
    if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, codePoint);
    return true;
  }

  bool hex4(std::uint32_t& value) {
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexValue(*p_++);
      if (digit < 0) return false;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  const char* p_;
  const char* end_;
  std::string& scratch_;
};

UsageEvent eventNamed(const std::string& name) {
  static const std::pair<const char*, UsageEvent> names[] = {
      {"grant", UsageEvent::grant},     {"end", UsageEvent::end},
      {"refusal", UsageEvent::refusal}, {"regrant", UsageEvent::regrant},
      {"start", UsageEvent::start},     {"stop", UsageEvent::stop},
      {"leases", UsageEvent::leases},   {"pool", UsageEvent::pool},
      {"admin", UsageEvent::admin},
  };
  for (const auto& [text, event] : names) {
    if (name == text) return event;
  }
  return UsageEvent::unknown;
}

// The member of a lease's facts called `name`, or nullptr.
std::string* factNamed(LeaseFacts& facts, const std::string& name) {
  if (name == "token") return &facts.token;
  if (name == "login") return &facts.login;
  if (name == "computer") return &facts.computer;
  if (name == "appVersion") return &facts.appVersion;
  if (name == "ip") return &facts.ip;
  if (name == "granted") return &facts.granted;
  return nullptr;
}

bool readLease(Scanner& scanner, LeaseFacts& lease, std::string& scratch) {
  lease.clear();
  bool hasToken = false;
  const bool wellFormed = scanner.object([&](const std::string& name) {
    if (std::string* fact = factNamed(lease, name)) {
      hasToken = hasToken || fact == &lease.token;
      return scanner.string(*fact);
    }
    if (name == "expires") {
      if (!scanner.string(scratch)) return false;
      const std::optional<std::int64_t> expires = parseLogTime(scratch);
      lease.expires = expires.value_or(-1);
      return expires.has_value();
    }
    return scanner.skipValue();
  });
  return wellFormed && hasToken;
}

}  // namespace

void LeaseFacts::clear() {
  token.clear();
  login.clear();
  computer.clear();
  appVersion.clear();
  ip.clear();
  granted.clear();
  expires = -1;
}

bool readUsageLine(std::string_view text, UsageLine& line) {
  line.event = UsageEvent::unknown;
  line.facts.clear();
  line.how.clear();
  line.reason.clear();
  line.rule.clear();
  line.count = 1;
  line.otherClients = false;
  line.pool = -1;
  line.leaseCount = 0;
  line.by.clear();
  line.from.clear();
  line.action.clear();
  line.detail.clear();
  bool hasTime = false;
  bool hasEvent = false;
  bool hasToken = false;
  bool hasLeases = false;
  // Kept from line to line, so that reading a line allocates nothing.
  thread_local std::string scratch;
  Scanner scanner(text, scratch);
  const bool wellFormed = scanner.object([&](const std::string& name) {
    if (std::string* fact = factNamed(line.facts, name)) {
      hasToken = hasToken || fact == &line.facts.token;
      return scanner.string(*fact);
    }
    if (name == "time") {
      if (!scanner.string(scratch)) return false;
      const std::optional<std::int64_t> time = parseLogTime(scratch);
      line.time = time.value_or(0);
      hasTime = time.has_value();
      return hasTime;
    }
    if (name == "event") {
      hasEvent = scanner.string(scratch);
      line.event = eventNamed(scratch);
      return hasEvent;
    }
    if (name == "how") return scanner.string(line.how);
    if (name == "reason") return scanner.string(line.reason);
    if (name == "rule") return scanner.string(line.rule);
    if (name == "count") return scanner.integer(line.count) && line.count >= 0;
    if (name == "otherClients") return scanner.boolean(line.otherClients);
    if (name == "by") return scanner.string(line.by);
    if (name == "from") return scanner.string(line.from);
    if (name == "action") return scanner.string(line.action);
    if (name == "detail") return scanner.string(line.detail);
    if (name == "pool") return scanner.integer(line.pool) && line.pool >= 0;
    if (name == "leases") {
      hasLeases = true;
      line.leaseCount = 0;
      return scanner.array([&] {
        if (line.leaseCount == line.leases.size()) line.leases.emplace_back();
        return readLease(scanner, line.leases[line.leaseCount++], scratch);
      });
    }
    return scanner.skipValue();
  });
  if (!wellFormed || !scanner.atEnd() || !hasTime || !hasEvent) return false;
  switch (line.event) {
    case UsageEvent::start:
    case UsageEvent::leases:
      return line.pool >= 0 && hasLeases;
    case UsageEvent::pool:
      return line.pool >= 0;
    case UsageEvent::grant:
    case UsageEvent::regrant:
    case UsageEvent::end:
      return hasToken;
    case UsageEvent::refusal:
      return !line.reason.empty();
    case UsageEvent::admin:
      return !line.by.empty() && !line.action.empty();
    case UsageEvent::stop:
    case UsageEvent::unknown:
      return true;
  }
  return false;
}

std::uint64_t leaseIdentity(const LeaseFacts& facts) {
  const std::uint64_t token = std::hash<std::string>{}(facts.token);
  const std::uint64_t granted = std::hash<std::string>{}(facts.granted);
  return token ^ (granted + 0x9e3779b97f4a7c15ULL + (token << 6) + (token >> 2));
}

}  // namespace vorn::report
