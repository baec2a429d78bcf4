// The formatter of the HTML status page: appends page fragments to `out`. The texts
// are written as given; a caller that passes client text escapes it first (see
// output/html_escape.h).
#pragma once

#include <sstream>
#include <string>

#include "output/formatter.h"

namespace vorn {

class HtmlFormatter final : public Formatter {
 public:
  using Formatter::text;
  void text(std::string line) override;
  // Ends the head: the page's title element, then the body with the title shown.
  void title(std::string title) override;
  void section(std::string heading) override;
  void goodValue(std::string label, std::string value) override;
  void badValue(std::string label, std::string value) override;

  std::ostringstream out;
};

}  // namespace vorn
