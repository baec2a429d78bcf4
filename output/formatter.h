// The server's information screen, written through a formatter so that the console
// start screen and the HTML status page show the same lines: a title, section
// headings, plain lines and values marked good or bad.
#pragma once

#include <cstdint>
#include <string>

class Data;

// 23 characters; ends the status page and the console start screen.
inline constexpr char footerCaption[] = "VORN floating licensing";

namespace vorn {

class Formatter {
 public:
  virtual void text(std::string line) = 0;
  virtual void title(std::string title) = 0;
  virtual void section(std::string heading) = 0;
  virtual void goodValue(std::string label, std::string value) = 0;
  virtual void badValue(std::string label, std::string value) = 0;

  // A line of a label and its value, joined without a separator.
  void text(const char* label, std::string value);
  void text(const char* label, const char* value);

 protected:
  Formatter() = default;
  // Formatters are not deleted through this base.
  ~Formatter() = default;
  Formatter(const Formatter&) = default;
  Formatter& operator=(const Formatter&) = default;
};

}  // namespace vorn

// "<service name> - <managed software>[ - <instance label>]" and a newline, all in
// upper case (ASCII letters only, as the C locale does), as visible text
// (log/visible_text.h): control characters in the label are shown escaped.
std::string makeTitle(const Data& data);

// The title, then the server's and the managed software's sections.
void writeServerInfo(vorn::Formatter& formatter, const Data& data);

// A time in seconds since 1970 UTC as local time in the "%c" form, or "Failed" when
// it cannot be converted (out of range for the C library) or formats to nothing.
std::string formatTime(std::int64_t seconds);
