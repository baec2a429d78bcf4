// One line of a policy split into its words: blanks (spaces, tabs) separate words, `#`
// outside double quotes begins a comment that runs to the line's end, and a word in
// double quotes may hold blanks and `#`. There is no escape: a name cannot hold a
// double quote. Columns count characters, not bytes, so that a line with accented
// names is placed where an editor places it.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "policy/policy_error.h"

namespace vorn::policy {

struct PolicyWord {
  std::string_view text;  // without its quotes; points into the line split
  int column = 0;         // 1-based, of its first character (its opening quote)
  bool quoted = false;
};

struct PolicyLine {
  std::vector<PolicyWord> words;
  std::optional<PolicyError> error;  // invalid UTF-8 or a bad quote; words are then unusable
};

// Splits `line` (without its line end), the `lineNumber`th of its file, into `split`,
// whose words it replaces: a file's lines split in turn into one PolicyLine reuse its
// memory, which matters for groups of ten thousand names a line.
void splitPolicyLine(std::string_view line, int lineNumber, PolicyLine& split);

}  // namespace vorn::policy
