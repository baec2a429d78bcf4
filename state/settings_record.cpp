/*
 * Reads and writes the settings record text. parse checks the header and version first, then fills
 * the name-to-value map from "name=value" lines with unescapeField. text writes the header and
 * each held setting in map order, escaping values with the local escaped. set takes only names
 * that isName admits, so every name text writes is one parse reads back.
 */
#include "state/settings_record.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "state/record_fields.h"

namespace vorn {
namespace {

// The trailing space is part of the prefix. sizeof header - 1 leaves out the terminating zero, and
// what follows the prefix is the version.
constexpr char header[] = "VORN settings ";

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_';
}

bool isName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isNameCharacter(c)) return false;
  }
  return true;
}

std::string escaped(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '%' || c == '\n' || c == '\r' || c == '\0') {
      char code[4];
      // Four bytes hold "%", two hex digits and the terminator. The unsigned char cast keeps the
      // code within 00 to FF, so a line feed becomes "%0A".
      std::snprintf(code, sizeof code, "%%%02X", static_cast<unsigned char>(c));
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool SettingsRecord::parse(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line.compare(0, sizeof header - 1, header) != 0) return false;
  // A record edited on Windows may end its lines with CR LF.
  if (line.back() == '\r') line.pop_back();
  const std::string versionText = line.substr(sizeof header - 1);
  char* end = nullptr;
  const long version = std::strtol(versionText.c_str(), &end, 10);
  if (versionText.empty() || *end != '\0' || version < 1) return false;
  // Cleared only once the header and version pass, so a refused text leaves the held settings as
  // they were.
  values_.clear();
  newerVersion_ = 0;
  if (version > formatVersion) {
    newerVersion_ = static_cast<int>(version);
    return true;
  }
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first "=" ends the name, so "a=b=c" sets a to "b=c". A later line with the same name
    // wins.
    const std::size_t equals = line.find('=');
    // A line that is not a setting is passed over, not taken for one.
    if (equals == std::string::npos || !isName(line.substr(0, equals))) continue;
    values_[line.substr(0, equals)] = unescapeField(line.substr(equals + 1));
  }
  return true;
}

std::string SettingsRecord::text() const {
  std::string out = header + std::to_string(formatVersion) + "\n";
  for (const auto& [name, value] : values_) out += name + "=" + escaped(value) + "\n";
  return out;
}

std::string SettingsRecord::value(const std::string& name, const std::string& fallback) const {
  const auto found = values_.find(name);
  return found == values_.end() ? fallback : found->second;
}

bool SettingsRecord::set(const std::string& name, const std::string& value) {
  if (!isName(name)) return false;
  values_[name] = value;
  return true;
}

}  // namespace vorn
