// Reading the DOM that headless Chromium prints.
#include "tests/reliability/dumped_dom.h"

#include <algorithm>
#include <cctype>

namespace rel {
namespace {

// The elements that have no end tag in the serialisation.
bool isVoid(const std::string& name) {
  // The serialiser writes these elements with no end tag, so parse must keep them off the open
  // stack; otherwise the next end tag would not match.
  static const char* const names[] = {"area", "base", "br",   "col",   "embed",  "hr",    "img",
                                      "input", "link", "meta", "param", "source", "track", "wbr"};
  return std::find_if(std::begin(names), std::end(names),
                      [&name](const char* n) { return name == n; }) != std::end(names);
}

// Replaces only the five listed entities and copies any other '&' unchanged, so "a&lt;b&x" becomes
// "a<b&x". &nbsp; becomes the UTF-8 bytes of U+00A0.
std::string unescape(const std::string& text) {
  static const std::pair<const char*, const char*> entities[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&nbsp;", "\xC2\xA0"}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, plain] : entities) {
        const std::string e = entity;
        if (text.compare(i, e.size(), e) == 0) {
          out += plain;
          i += e.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::string lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower on a negative char (a byte above 127)
  // is undefined.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':' ||
         c == '.';
}

}  // namespace

// Scans the input once, left to right, keeping elements_ and content_ parallel: an element's index
// is its position in both, and its content list holds text pieces and child slots in the order
// they appear. The result is nothing for any unterminated comment, doctype, tag or attribute
// value, for an end tag that does not match the innermost open element, or for an element still
// open at the end.
std::optional<DumpedDom> DumpedDom::parse(const std::string& s) {
  DumpedDom dom;
  std::vector<int> open;  // the elements not yet closed, innermost last
  const auto addText = [&](const std::string& text) {
    // Text outside every element, such as whitespace after </html>, is dropped, and empty pieces
    // are never stored.
    if (text.empty() || open.empty()) return;
    dom.content_[static_cast<std::size_t>(open.back())].emplace_back(-1, text);
  };
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '<') {
      // find returns npos when no '<' follows; min turns that into the end of the input, so
      // trailing text is taken whole.
      const std::size_t end = std::min(s.find('<', i), s.size());
      addText(unescape(s.substr(i, end - i)));
      i = end;
      continue;
    }
    if (s.compare(i, 4, "<!--") == 0) {
      const std::size_t end = s.find("-->", i + 4);
      if (end == std::string::npos) return std::nullopt;
      i = end + 3;
      continue;
    }
    if (s.compare(i, 2, "<!") == 0) {  // the doctype
      const std::size_t end = s.find('>', i);
      if (end == std::string::npos) return std::nullopt;
      i = end + 1;
      continue;
    }
    if (s.compare(i, 2, "</") == 0) {
      const std::size_t end = s.find('>', i);
      if (end == std::string::npos) return std::nullopt;
      const std::string name = lower(s.substr(i + 2, end - i - 2));
      // Both names are compared in lower case; "<b><i></b>" fails here because the innermost open
      // element is i.
      if (open.empty() || dom.elements_[static_cast<std::size_t>(open.back())].name != name) {
        return std::nullopt;
      }
      open.pop_back();
      i = end + 1;
      continue;
    }
    // A start tag: name, then attributes name="value" (or a bare name), then ">".
    std::size_t at = i + 1;
    while (at < s.size() && isNameChar(s[at])) ++at;
    DomElement element;
    element.name = lower(s.substr(i + 1, at - i - 1));
    if (element.name.empty()) return std::nullopt;
    for (;;) {
      while (at < s.size() && s[at] == ' ') ++at;
      if (at >= s.size()) return std::nullopt;
      if (s[at] == '>') break;
      const std::size_t nameStart = at;
      while (at < s.size() && s[at] != '=' && s[at] != ' ' && s[at] != '>') ++at;
      std::string name = lower(s.substr(nameStart, at - nameStart)), value;
      if (at < s.size() && s[at] == '=') {
        if (at + 1 >= s.size() || s[at + 1] != '"') return std::nullopt;
        // The value ends at the next quote, which holds only while every quote inside a value is
        // written as &quot;.
        const std::size_t end = s.find('"', at + 2);
        if (end == std::string::npos) return std::nullopt;
        value = unescape(s.substr(at + 2, end - at - 2));
        at = end + 1;
      }
      element.attributes.emplace_back(std::move(name), std::move(value));
    }
    i = at + 1;
    element.parent = open.empty() ? -1 : open.back();
    const int index = static_cast<int>(dom.elements_.size());
    const std::string name = element.name;
    dom.elements_.push_back(std::move(element));
    // A new element gets an empty content list at the same index. Its parent records a slot
    // (index, "") so that textOf reaches the child's text at that point among the parent's pieces.
    dom.content_.emplace_back();
    if (!open.empty()) {
      dom.elements_[static_cast<std::size_t>(open.back())].children.push_back(index);
      dom.content_[static_cast<std::size_t>(open.back())].emplace_back(index, "");
    }
    // Void elements never go on the stack, so their content list stays empty and textOf gives "".
    if (isVoid(name)) continue;
    if (name == "script" || name == "style") {
      // Raw text: no escapes, no tags, up to the end tag.
      const std::size_t end = s.find("</" + name, i);
      if (end == std::string::npos) return std::nullopt;
      open.push_back(index);
      addText(s.substr(i, end - i));
      i = end;
      continue;
    }
    open.push_back(index);
  }
  if (!open.empty()) return std::nullopt;
  return dom;
}

// Follows parent links upward from index until the top element's parent -1; root does not count as
// below itself.
bool DumpedDom::isBelow(int index, int root) const {
  for (int at = elements_[static_cast<std::size_t>(index)].parent; at >= 0;
       at = elements_[static_cast<std::size_t>(at)].parent) {
    if (at == root) return true;
  }
  return false;
}

std::vector<int> DumpedDom::named(const std::string& name, int root) const {
  std::vector<int> found;
  // Indexes were assigned as start tags appeared, so an ascending scan yields document order.
  for (std::size_t i = 0; i < elements_.size(); ++i) {
    const int index = static_cast<int>(i);
    if (elements_[i].name == name && (root < 0 || isBelow(index, root))) found.push_back(index);
  }
  return found;
}

// Recurses into each child at its slot, so the recursion depth equals the nesting depth.
void DumpedDom::appendText(int index, std::string& out) const {
  for (const auto& [child, text] : content_[static_cast<std::size_t>(index)]) {
    if (child < 0) {
      out += text;
    } else {
      appendText(child, out);
    }
  }
}

std::string DumpedDom::textOf(int index) const {
  std::string out;
  appendText(index, out);
  return out;
}

std::optional<std::string> DumpedDom::attribute(int index, const std::string& name) const {
  // The first attribute with that lower-case name wins; a bare attribute gives an empty string,
  // not nothing.
  for (const auto& [key, value] : elements_[static_cast<std::size_t>(index)].attributes) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace rel
