/*
 * Builds the status page's HTML fragments by appending to the public stream out, with a <br> after
 * each text or value line. title has to come before the other calls because it closes the head and
 * opens the body. The opening html and head tags come from the caller.
 */
#include "output/html_formatter.h"

namespace vorn {
namespace {

void writeValue(std::ostringstream& out, const std::string& label, const std::string& value,
                const char* colour) {
  out << label << "<font color=\"" << colour << "\">" << value << "</font>" << "<br>";
}

}  // namespace

void HtmlFormatter::text(std::string line) { out << line << "<br>"; }

void HtmlFormatter::title(std::string title) {
  out << "<title>" << title
      << "</title></head><body style = \"font-family:Verdana;font-size:14px;\">"
      << "<br/>"
      << "<p><span style = \"font-weight:bold;font-size:20px;color:#061439;\">" << title
      << "</span></p>";
}

void HtmlFormatter::section(std::string heading) {
  out << "<hr/><span style = \"color:#505050;font-weight: bold;\">" << heading
      << "</span><br/>";
}

void HtmlFormatter::goodValue(std::string label, std::string value) {
  writeValue(out, label, value, "DarkGreen");
}

void HtmlFormatter::badValue(std::string label, std::string value) {
  writeValue(out, label, value, "Red");
}

}  // namespace vorn
