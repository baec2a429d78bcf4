#include "http/bounded_input.h"

#include <gtest/gtest.h>

#include <istream>
#include <sstream>
#include <string>

#include <dlib/server/server_http.h>

namespace {

TEST(BoundedInputTest, EndsAfterTheLimitAndLeavesTheRestInTheSource) {
  std::istringstream source("GET / HTTP/1.0\r\nbody");
  vorn::BoundedInput view(source.rdbuf(), 16);
  std::istream in(&view);
  std::string read;
  for (char c; in.get(c);) read += c;
  EXPECT_EQ(read, "GET / HTTP/1.0\r\n");
  EXPECT_TRUE(view.exhausted());
  // A peek at the limit consumed nothing: the source goes on right after the view.
  std::string rest;
  std::getline(source, rest);
  EXPECT_EQ(rest, "body");
}

TEST(BoundedInputTest, ASourceShorterThanTheLimitEndsWhereItEnds) {
  std::istringstream source("abc");
  vorn::BoundedInput view(source.rdbuf(), 100);
  std::istream in(&view);
  std::string read;
  in >> read;
  EXPECT_EQ(read, "abc");
  EXPECT_FALSE(view.exhausted());
}

// What the web server relies on: dlib's parser, reading through the view, rejects a
// request head longer than the limit however short its lines are, and reads one
// within it completely, leaving the body in the source.
struct HeadCase {
  const char* name;
  std::size_t headerLines;
  bool parsed;
};

const HeadCase headCases[] = {
    {"a few headers", 3, true},
    {"headers just within the limit", 60, true},
    {"headers without end", 100000, false},
};

TEST(BoundedInputTest, BoundsWhatTheRequestParserReads) {
  constexpr std::size_t limit = 4096;
  const std::string line = "X-Pad: " + std::string(56, 'a') + "\r\n";  // 65 bytes
  for (const HeadCase& c : headCases) {
    std::string request = "GET /vorn/probe HTTP/1.0\r\nContent-Length: 4\r\n";
    for (std::size_t i = 0; i < c.headerLines; ++i) request += line;
    request += "\r\nbody";
    std::istringstream source(request);
    vorn::BoundedInput view(source.rdbuf(), limit);
    std::istream head(&view);
    dlib::incoming_things incoming("127.0.0.1", "127.0.0.1", 1, 2);
    bool parsed = true;
    try {
      dlib::parse_http_request(head, incoming, 10485760);
    } catch (const dlib::http_parse_error&) {
      parsed = false;
    }
    EXPECT_EQ(parsed, c.parsed) << c.name;
    if (!parsed) continue;
    dlib::read_body(source, incoming);
    EXPECT_EQ(incoming.path, "/vorn/probe") << c.name;
    EXPECT_EQ(incoming.body, "body") << c.name;
  }
}

}  // namespace
