// The formatter of the console: lines on standard output, values in colour.
#pragma once

#include <string>

#include "output/formatter.h"

namespace vorn {

class ConsoleFormatter final : public Formatter {
 public:
  using Formatter::text;
  // One blank, the line.
  void text(std::string line) override;
  // Also sets the console window's title; the text without a leading blank.
  void title(std::string title) override;
  // An empty line, then the heading without a leading blank.
  void section(std::string heading) override;
  // One blank and the label in the colour in force, the value in green (good) or red
  // (bad), then the normal colour again.
  void goodValue(std::string label, std::string value) override;
  void badValue(std::string label, std::string value) override;
};

}  // namespace vorn
