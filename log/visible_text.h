// Text from outside the server (a client's request path, login or identifier, an
// administrator's request) made safe to show on a terminal or in the system log. A
// terminal obeys the control characters in what it is given: a client could retitle,
// clear or rewrite the operator's window with ESC sequences in its request path. So
// every byte that a terminal might take for a command, or that is not text at all, is
// shown as `\xHH` (two upper-case hexadecimal digits):
// - the C0 controls 0x00..0x1F (line breaks and tabs too) and DEL 0x7F;
// - the C1 controls U+0080..U+009F, written in UTF-8 (each of their two bytes);
// - every byte that is not part of well-formed UTF-8: stray continuation bytes, lead
//   bytes without their continuation (a cut sequence), overlong forms, surrogates
//   (U+D800..U+DFFF) and anything beyond U+10FFFF.
// Everything else is kept byte for byte: printable ASCII and valid UTF-8 text (accented
// names, Cyrillic, the euro sign) read as they were sent. A backslash is kept too, so
// that paths stay readable; a client that sends the four characters `\x1B` therefore
// looks like one that sent the byte, which is harmless: the escape protects the
// terminal, it does not authenticate.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

std::string visibleText(std::string_view text);

// Appends the visible form of `text` to `out` (no temporary).
void appendVisibleText(std::string& out, std::string_view text);

// The visible form of a text of several lines that another program wrote (the metrics
// a server sends): its line breaks ("\n") stay, each line is shown as visibleText
// shows it.
std::string visibleLines(std::string_view text);

}  // namespace vorn
