// HTML escaping of untrusted text (anything a client sent), for element content and
// quoted attribute values: & < > " ' become &amp; &lt; &gt; &quot; &#39;. Every other
// byte, a zero byte included, is kept as it is, so nothing is ever cut.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

std::string escapeHtml(std::string_view text);

// Appends the escaped text to `out` (no temporary).
void appendEscapedHtml(std::string& out, std::string_view text);

}  // namespace vorn
