#include "http/content_length.h"

#include <gtest/gtest.h>

namespace {

struct LengthCase {
  const char* text;
  bool allowed;
};

constexpr unsigned long maxLength = 10485760;

const LengthCase lengthCases[] = {
    {"0", true},
    {"17", true},
    {"  17\t ", true},
    {"10485760", true},
    {"010485760", true},
    {"10485761", false},
    {"9000000000", false},
    {"99999999999999999999999999", false},
    {"", false},
    {"   ", false},
    {"-1", false},
    {"+5", false},
    {"5 5", false},  // the header written twice
    {"12a", false},
    {"0x10", false},
    {"1e3", false},
};

TEST(ContentLengthTest, AcceptsOnlyPlainNumbersUpToTheMaximum) {
  for (const LengthCase& c : lengthCases) {
    EXPECT_EQ(isContentLengthAllowed(c.text, maxLength), c.allowed) << '"' << c.text << '"';
  }
}

TEST(ContentLengthTest, MaximumNearTheTopOfTheTypeDoesNotOverflow) {
  const unsigned long top = static_cast<unsigned long>(-1);
  const std::string topText = std::to_string(top);
  EXPECT_TRUE(isContentLengthAllowed(topText, top));
  EXPECT_FALSE(isContentLengthAllowed(topText + "0", top));
  EXPECT_FALSE(isContentLengthAllowed(topText, top - 1));
}

}  // namespace
