/*
 * Checks visibleText, appendVisibleText and visibleLines against named cases of text that must
 * pass unchanged and bytes that must be escaped. It then checks every input of one or two bytes,
 * whose output must hold no C0 control, DEL or C2-led C1 control and must already be in its
 * visible form.
 */
#include "log/visible_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Text that a terminal shows as text passes byte for byte.
TEST(VisibleTextTest, TextIsKept) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"printable ASCII", " !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~"},
      {"a Windows path", "C:\\ProgramData\\VORN"},
      {"accented Latin", "Zo\xC3\xAB M\xC3\xBCller, r\xC3\xA9seau"},
      {"Cyrillic", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"},
      {"the euro sign", "\xE2\x82\xAC" "5"},
      {"CJK", "\xE6\x9D\xB1\xE4\xBA\xAC"},
      {"four bytes: an emoji", "\xF0\x9F\x98\x80"},
      {"U+00A0, the first after the C1 controls", "\xC2\xA0"},
      {"U+D7FF, just below the surrogates", "\xED\x9F\xBF"},
      {"U+E000, just above the surrogates", "\xEE\x80\x80"},
      {"U+0800, the smallest three-byte form", "\xE0\xA0\x80"},
      {"U+10000, the smallest four-byte form", "\xF0\x90\x80\x80"},
      {"U+10FFFF, the last code point", "\xF4\x8F\xBF\xBF"},
      {"U+FFFE, a noncharacter but well-formed", "\xEF\xBF\xBE"},
  };
  // Each failure prints the case's name, and EXPECT_EQ goes on, so one failing case does not hide
  // the others.
  for (const Case& c : cases) {
    EXPECT_EQ(vorn::visibleText(c.text), c.text) << c.name;
  }
}

TEST(VisibleTextTest, ControlsAndBytesThatAreNotTextAreEscaped) {
  struct Case {
    const char* name;
    std::string text;
    std::string visible;
  };
  // The cases touch each boundary in utf8SequenceLength. E0 80 AF falls below the A0 floor after
  // E0, ED A0 80 exceeds the 9F ceiling after ED, and F4 90 exceeds the 8F ceiling after F4. C0,
  // C1 and F5..FF never lead a sequence.
  const Case cases[] = {
      {"a window title sequence", "\x1B]0;owned\x07", "\\x1B]0;owned\\x07"},
      {"clear the screen", "\x1B[2J\x1B[H", "\\x1B[2J\\x1B[H"},
      {"a title ended by ST", "\x1B]0;x\x1B\\", "\\x1B]0;x\\x1B\\"},
      {"a zero byte", std::string("a\0b", 3), "a\\x00b"},
      {"line breaks and a tab", "a\r\nb\tc", "a\\x0D\\x0Ab\\x09c"},
      {"backspace over text", "ok\b\b", "ok\\x08\\x08"},
      {"the last C0 control", "\x1F", "\\x1F"},
      {"DEL", "a\x7F", "a\\x7F"},
      {"C1 CSI as UTF-8", "\xC2\x9B" "2J", "\\xC2\\x9B2J"},
      {"the first C1 control as UTF-8", "\xC2\x80", "\\xC2\\x80"},
      {"C1 ST as UTF-8", "\xC2\x9C", "\\xC2\\x9C"},
      {"the last C1 control as UTF-8", "\xC2\x9F", "\\xC2\\x9F"},
      {"a raw C1 byte", "\x9B" "2J", "\\x9B2J"},
      {"a stray continuation byte", "a\x80z", "a\\x80z"},
      {"overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
      {"overlong ESC", "\xC0\x9B", "\\xC0\\x9B"},
      {"overlong C1 lead", "\xC1\xBF", "\\xC1\\xBF"},
      {"overlong in three bytes", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
      {"overlong in four bytes", "\xF0\x80\x80\xAF", "\\xF0\\x80\\x80\\xAF"},
      {"a cut euro sign at the end", "5\xE2\x82", "5\\xE2\\x82"},
      {"a cut euro sign before text", "\xE2\x82" "A", "\\xE2\\x82A"},
      {"a cut emoji before an accented letter", "\xF0\x9F\x98\xC3\xA9", "\\xF0\\x9F\\x98\xC3\xA9"},
      {"a lead byte alone", "\xC3", "\\xC3"},
      {"the first surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"the last surrogate", "\xED\xBF\xBF", "\\xED\\xBF\\xBF"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"a lead byte that never starts a sequence", "\xF5\x80\x80\x80", "\\xF5\\x80\\x80\\x80"},
      {"0xFE and 0xFF", "\xFE\xFF", "\\xFE\\xFF"},
      {"valid text around a control", "\xC3\xA9\x1B\xC3\xA9", "\xC3\xA9\\x1B\xC3\xA9"},
  };
  for (const Case& c : cases) {
    const std::string visible = vorn::visibleText(c.text);
    EXPECT_EQ(visible, c.visible) << c.name;
    // Whatever else differs, no raw ESC byte may survive, since that byte starts the terminal
    // sequences.
    EXPECT_EQ(visible.find('\x1B'), std::string::npos) << c.name;
  }
}

// Every single byte, and every byte after a two-byte lead, comes out with no control
// byte in it and no byte that is not part of valid UTF-8: what the escape is for,
// checked over all inputs of that size rather than the cases above alone.
TEST(VisibleTextTest, NoByteValueOrPairLeavesAControl) {
  // A result passes when it holds no byte below 0x20, no DEL and no C2 followed by a byte under
  // A0, and when visibleText leaves it unchanged, which rules out any malformed UTF-8 byte as
  // well.
  const auto leavesNoControl = [](const std::string& visible) {
    for (std::size_t i = 0; i < visible.size(); ++i) {
      const auto byte = static_cast<unsigned char>(visible[i]);
      if (byte < 0x20 || byte == 0x7F) return false;
      if (byte == 0xC2 && i + 1 < visible.size() &&
          static_cast<unsigned char>(visible[i + 1]) < 0xA0) {
        return false;
      }
    }
    // Escaped output holds only printable ASCII, backslashes and well-formed non-control
    // sequences, so a second pass must change nothing.
    return vorn::visibleText(visible) == visible;
  };
  // Covers 256 single bytes and 65536 pairs. For example, C2 9B must come out as \xC2\x9B, while
  // C3 A9 stays as it is.
  for (int first = 0; first < 256; ++first) {
    const std::string one(1, static_cast<char>(first));
    EXPECT_TRUE(leavesNoControl(vorn::visibleText(one))) << first;
    for (int second = 0; second < 256; ++second) {
      const std::string two = one + static_cast<char>(second);
      EXPECT_TRUE(leavesNoControl(vorn::visibleText(two))) << first << " " << second;
    }
  }
}

TEST(VisibleTextTest, AppendKeepsWhatIsThere) {
  std::string out = "path: ";
  // The existing prefix is kept, and the visible form is appended after it.
  vorn::appendVisibleText(out, "/a\x1B[2J");
  EXPECT_EQ(out, "path: /a\\x1B[2J");
}

// Text of several lines keeps its line breaks and nothing else.
TEST(VisibleTextTest, LinesKeepTheirBreaksOnly) {
  // The \r before the second break becomes \x0D while the \n stays. The trailing break leaves an
  // empty last line, which adds nothing.
  EXPECT_EQ(vorn::visibleLines("a 1\nb\x1B[2J 2\r\n\xC2\x9B\n"), "a 1\nb\\x1B[2J 2\\x0D\n\\xC2\\x9B\n");
  EXPECT_EQ(vorn::visibleLines(""), "");
  EXPECT_EQ(vorn::visibleLines("no break"), "no break");
}

}  // namespace
