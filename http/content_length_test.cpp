#include "http/content_length.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <istream>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

namespace {

struct LengthCase {
  const char* text;
  bool allowed;
  unsigned long length;  // when allowed
};

constexpr unsigned long maxLength = 10485760;

const LengthCase lengthCases[] = {
    {"0", true, 0},
    {"17", true, 17},
    {"  17\t ", true, 17},
    {"10485760", true, 10485760},
    {"010485760", true, 10485760},
    {"10485761", false, 0},
    {"9000000000", false, 0},
    {"99999999999999999999999999", false, 0},
    {"", false, 0},
    {"   ", false, 0},
    {"-1", false, 0},
    {"+5", false, 0},
    {"5 5", false, 0},  // the header written twice
    {"12a", false, 0},
    {"0x10", false, 0},
    {"1e3", false, 0},
};

TEST(ContentLengthTest, AcceptsOnlyPlainNumbersUpToTheMaximum) {
  for (const LengthCase& c : lengthCases) {
    unsigned long length = 12345;
    EXPECT_EQ(readContentLength(c.text, maxLength, length), c.allowed) << '"' << c.text << '"';
    EXPECT_EQ(length, c.allowed ? c.length : 12345) << '"' << c.text << '"';
  }
}

TEST(ContentLengthTest, MaximumNearTheTopOfTheTypeDoesNotOverflow) {
  const unsigned long top = static_cast<unsigned long>(-1);
  const std::string topText = std::to_string(top);
  unsigned long length = 0;
  EXPECT_TRUE(readContentLength(topText, top, length));
  EXPECT_EQ(length, top);
  EXPECT_FALSE(readContentLength(topText + "0", top, length));
  EXPECT_FALSE(readContentLength(topText, top - 1, length));
}

struct SkipCase {
  const char* name;
  std::string input;
  unsigned long length;
  bool whole;
  const char* rest;  // what the input holds after the body, when it came whole
};

TEST(ContentLengthTest, SkipBodyReadsExactlyTheDeclaredLength) {
  const SkipCase cases[] = {
      {"nothing declared", "NEXT", 0, true, "NEXT"},
      {"short body", "helloNEXT", 5, true, "NEXT"},
      {"body of many pieces", std::string(200000, 'b') + "NEXT", 200000, true, "NEXT"},
      {"body cut short", "hel", 5, false, ""},
      {"body of many pieces cut short", std::string(200000, 'b'), 200001, false, ""},
  };
  for (const SkipCase& c : cases) {
    std::istringstream in(c.input);
    EXPECT_EQ(skipBody(in, c.length), c.whole) << c.name;
    if (!c.whole) continue;
    std::string rest;
    in >> rest;
    EXPECT_EQ(rest, c.rest) << c.name;
  }
}

// A connection's input: `bytes`, and then nothing, as on a socket whose client keeps
// its side open after sending. Asking for a byte past them would wait until the
// connection's deadline; here it is noted, and the input ends.
class OpenConnectionInput : public std::streambuf {
 public:
  explicit OpenConnectionInput(std::string bytes) : bytes_(std::move(bytes)) {}
  bool askedPastTheEnd() const { return askedPastTheEnd_; }

 protected:
  int_type underflow() override {
    if (handedOut_) {
      askedPastTheEnd_ = true;
      return traits_type::eof();
    }
    handedOut_ = true;
    if (bytes_.empty()) return underflow();
    setg(&bytes_[0], &bytes_[0], &bytes_[0] + bytes_.size());
    return traits_type::to_int_type(bytes_[0]);
  }

 private:
  std::string bytes_;
  bool handedOut_ = false;
  bool askedPastTheEnd_ = false;
};

TEST(ContentLengthTest, SkipBodyNeverAsksForAByteAfterTheBody) {
  const SkipCase cases[] = {
      {"nothing declared", "", 0, true, ""},
      {"short body", "hello", 5, true, ""},
      {"body of one piece", std::string(64 * 1024, 'b'), 64 * 1024, true, ""},
      {"body of many pieces", std::string(200001, 'b'), 200001, true, ""},
  };
  for (const SkipCase& c : cases) {
    OpenConnectionInput input(c.input);
    std::istream in(&input);
    EXPECT_TRUE(skipBody(in, c.length)) << c.name;
    EXPECT_FALSE(input.askedPastTheEnd()) << c.name << ": waits for a byte the client never sends";
  }
}

// A body of `length` bytes, handed out through one window of 64 KiB that is used
// again and again: the source itself holds no more than that, however long the body.
class LongBody : public std::streambuf {
 public:
  explicit LongBody(unsigned long length) : window_(64 * 1024, 'b'), left_(length) {}

 protected:
  int_type underflow() override {
    if (left_ == 0) return traits_type::eof();
    const unsigned long size = std::min<unsigned long>(left_, window_.size());
    left_ -= size;
    setg(&window_[0], &window_[0], &window_[0] + size);
    return traits_type::to_int_type(window_[0]);
  }

 private:
  std::vector<char> window_;
  unsigned long left_;
};

// A reader that held the body, as dlib's does, would need 4 GiB here.
TEST(ContentLengthTest, SkipBodyHoldsNoBody) {
  const unsigned long fourGiB = 0xFFFFFFFFul;
  LongBody whole(fourGiB);
  std::istream in(&whole);
  EXPECT_TRUE(skipBody(in, fourGiB));
  EXPECT_EQ(in.peek(), std::char_traits<char>::eof());

  LongBody cutShort(fourGiB - 1);
  std::istream shortIn(&cutShort);
  EXPECT_FALSE(skipBody(shortIn, fourGiB));
}

}  // namespace
