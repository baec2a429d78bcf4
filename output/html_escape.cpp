/*
 * Copies each run of unchanged bytes with one append and replaces only the five special
 * characters, so plain text costs a single append. escapeHtml reserves the input's size as a lower
 * bound and then uses the same routine.
 */
#include "output/html_escape.h"

namespace vorn {

void appendEscapedHtml(std::string& out, std::string_view text) {
  std::size_t plainStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&#39;"; break;
      default: continue;
    }
    out.append(text.data() + plainStart, i - plainStart);
    out.append(entity);
    plainStart = i + 1;
  }
  out.append(text.data() + plainStart, text.size() - plainStart);
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscapedHtml(out, text);
  return out;
}

}  // namespace vorn
