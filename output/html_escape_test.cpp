/*
 * Checks that exactly the five characters change, that the '&' of an existing entity is escaped
 * again, and that zero and high bytes survive.
 */
#include "output/html_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HtmlEscapeTest, PlainTextIsUnchanged) {
  EXPECT_EQ(vorn::escapeHtml(""), "");
  EXPECT_EQ(vorn::escapeHtml("PC-07 10.0.0.1 v2.3;x=1/2"), "PC-07 10.0.0.1 v2.3;x=1/2");
}

TEST(HtmlEscapeTest, TheFiveCharactersBecomeEntities) {
  EXPECT_EQ(vorn::escapeHtml("&<>\"'"), "&amp;&lt;&gt;&quot;&#39;");
  EXPECT_EQ(vorn::escapeHtml("<script>alert('x')</script>"),
            "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;");
  EXPECT_EQ(vorn::escapeHtml("&amp;"), "&amp;amp;");
}

TEST(HtmlEscapeTest, ZeroBytesAndHighBytesAreKept) {
  // The explicit length keeps the zero byte; the escaped length is 5 - 1 + 4 = 8.
  const std::string text("a\0<b\xff", 5);
  EXPECT_EQ(vorn::escapeHtml(text), std::string("a\0&lt;b\xff", 8));
}

TEST(HtmlEscapeTest, AppendKeepsWhatIsThere) {
  std::string out = "x";
  vorn::appendEscapedHtml(out, "<y>");
  EXPECT_EQ(out, "x&lt;y&gt;");
}

TEST(HtmlEscapeTest, LongTextIsComplete) {
  const std::string text(100000, '"');
  const std::string escaped = vorn::escapeHtml(text);
  // Each quote becomes six bytes, so the result is 100000 * 6 = 600000 bytes and the last entity
  // starts at 599994.
  EXPECT_EQ(escaped.size(), 600000u);
  EXPECT_EQ(escaped.substr(599994), "&quot;");
}

}  // namespace
