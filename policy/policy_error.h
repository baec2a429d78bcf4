// One fault found in a policy's text, placed where the administrator fixes it.
// A value.
#pragma once

#include <string>

namespace vorn::policy {

struct PolicyError {
  int line = 0;         // 1-based
  int column = 0;       // 1-based, in characters (not bytes)
  std::string message;  // what was expected there; no line end; file text shown visibly

  friend bool operator<(const PolicyError& a, const PolicyError& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  }
};

}  // namespace vorn::policy
