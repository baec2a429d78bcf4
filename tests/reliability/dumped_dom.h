// A reader of the DOM as headless Chromium prints it (--dump-dom): the document the
// browser built, serialised again, so that a test sees what the browser made of a page
// rather than the bytes the server sent. It knows that serialisation only (quoted
// attributes, the escapes Chromium writes, void elements, raw text in script and
// style), not HTML at large. A plain value; no shared state.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rel {

struct DomElement {
  std::string name;  // lower case
  std::vector<std::pair<std::string, std::string>> attributes;  // values unescaped
  int parent = -1;                                             // index, -1 for none
  std::vector<int> children;                                   // indexes, in order
};

class DumpedDom {
 public:
  // Nothing when the text is not such a serialisation (an unclosed tag or element).
  static std::optional<DumpedDom> parse(const std::string& serialised);

  const std::vector<DomElement>& elements() const { return elements_; }
  // The indexes of the elements named `name` below `root` (-1: the whole document),
  // in document order.
  std::vector<int> named(const std::string& name, int root = -1) const;
  // All the text inside element `index`, its descendants' included, in order.
  std::string textOf(int index) const;
  // The value of an attribute, or nothing.
  std::optional<std::string> attribute(int index, const std::string& name) const;

 private:
  bool isBelow(int index, int root) const;
  void appendText(int index, std::string& out) const;

  std::vector<DomElement> elements_;
  // What is inside each element, in order: a child's index, or -1 with a piece of
  // text (unescaped).
  std::vector<std::vector<std::pair<int, std::string>>> content_;
};

}  // namespace rel
