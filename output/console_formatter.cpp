/*
 * Writes each formatter line straight to standard output. goodValue and badValue share writeValue,
 * which changes the console colour only around the value and restores it after the newline, so the
 * label and every later line keep the normal colour.
 */
#include "output/console_formatter.h"

#include <iostream>

#include "platform/console.h"

namespace vorn {
namespace {

void writeValue(const std::string& label, const std::string& value, int colour) {
  std::cout << " " << label;
  platform::setConsoleColour(colour);
  std::cout << value << std::endl;
  platform::setConsoleColour(15);
}

}  // namespace

// text and writeValue start with one blank, while title and section do not. The tests compare
// these exact texts.
void ConsoleFormatter::text(std::string line) { std::cout << " " << line << std::endl; }

void ConsoleFormatter::title(std::string title) {
  platform::setConsoleTitle(title);
  std::cout << title << std::endl;
}

void ConsoleFormatter::section(std::string heading) {
  std::cout << std::endl << heading << std::endl;
}

void ConsoleFormatter::goodValue(std::string label, std::string value) {
  writeValue(label, value, 10);
}

void ConsoleFormatter::badValue(std::string label, std::string value) {
  writeValue(label, value, 12);
}

}  // namespace vorn
