/*
 * Compares the exact markup each HtmlFormatter call appends to out, including calls made through
 * the Formatter base.
 */
#include "output/html_formatter.h"

#include <gtest/gtest.h>

namespace {

TEST(HtmlFormatterTest, Text) {
  vorn::HtmlFormatter f;
  f.text("one");
  f.text("Label: ", "two");
  f.text("Label: ", std::string("three"));
  EXPECT_EQ(f.out.str(), "one<br>Label: two<br>Label: three<br>");
}

TEST(HtmlFormatterTest, Title) {
  vorn::HtmlFormatter f;
  // makeTitle's trailing newline stays inside both the title element and the shown span, because
  // texts are written as given.
  f.title("T\n");
  EXPECT_EQ(f.out.str(),
            "<title>T\n</title></head><body style = \"font-family:Verdana;font-size:14px;\">"
            "<br/><p><span style = \"font-weight:bold;font-size:20px;color:#061439;\">T\n"
            "</span></p>");
}

TEST(HtmlFormatterTest, Section) {
  vorn::HtmlFormatter f;
  f.section("Status");
  EXPECT_EQ(f.out.str(),
            "<hr/><span style = \"color:#505050;font-weight: bold;\">Status</span><br/>");
}

TEST(HtmlFormatterTest, Values) {
  vorn::HtmlFormatter f;
  f.goodValue("A: ", "ok");
  f.badValue("B: ", "bad");
  EXPECT_EQ(f.out.str(),
            "A: <font color=\"DarkGreen\">ok</font><br>B: <font color=\"Red\">bad</font><br>");
}

// Calls through a Formatter reference reach the overrides. The base's label overloads used above
// build one string and call the same virtual text.
TEST(HtmlFormatterTest, ThroughTheBase) {
  vorn::HtmlFormatter f;
  vorn::Formatter& base = f;
  base.text("x");
  base.section("y");
  EXPECT_EQ(f.out.str(),
            "x<br><hr/><span style = \"color:#505050;font-weight: bold;\">y</span><br/>");
}

}  // namespace
