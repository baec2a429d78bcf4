#include "http/bounded_input.h"

#include <gtest/gtest.h>

#include <istream>
#include <sstream>
#include <string>
#include <vector>

#include <dlib/server/server_http.h>

#include "http/web_server.h"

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

// The head of `request` as the server parses it: through a view of the server's
// ceiling. False when the parser rejects it.
bool parseThroughView(const std::string& request, dlib::incoming_things& incoming) {
  std::istringstream source(request);
  vorn::BoundedInput view(source.rdbuf(), vorn::requestHeadCeiling);
  std::istream head(&view);
  try {
    dlib::parse_http_request(head, incoming, 10485760);
  } catch (const dlib::http_parse_error&) {
    return false;
  }
  return true;
}

std::string padded(std::string text, std::size_t length) {
  text.resize(length, 'x');
  return text;
}

// dlib's parser keeps at most 65535 bytes of a field of the request line or of a header
// line, and counts the CR that ends a line among them. Through the view the CR before
// the LF does not count: every field and header line of up to 65535 bytes is read, and
// one of 65536 is rejected, whether its line ends with CR LF or with LF alone.
struct LineCase {
  const char* name;
  std::string request;
  bool parsed;
};

TEST(BoundedInputTest, FieldsAndHeaderLinesOf65535BytesAreReadAndLongerOnesRejected) {
  const std::string line = "GET / HTTP/1.0\r\n";
  const std::vector<LineCase> cases = {
      {"method word of 65535", padded("G", 65535) + " / HTTP/1.0\r\n\r\n", true},
      {"method word of 65536", padded("G", 65536) + " / HTTP/1.0\r\n\r\n", false},
      {"target of 65535", "GET " + padded("/", 65535) + " HTTP/1.0\r\n\r\n", true},
      {"target of 65536", "GET " + padded("/", 65536) + " HTTP/1.0\r\n\r\n", false},
      {"protocol text of 65535", "GET / " + padded("HTTP/1.0", 65535) + "\r\n\r\n", true},
      {"protocol text of 65536", "GET / " + padded("HTTP/1.0", 65536) + "\r\n\r\n", false},
      {"protocol text of 65535 after two blanks",
       "GET /  " + padded("HTTP/1.0", 65535) + "\r\n\r\n", true},
      {"protocol text of 65535 ended by LF alone",
       "GET / " + padded("HTTP/1.0", 65535) + "\n\r\n", true},
      {"header line of 65535", line + padded("X-Pad: ", 65535) + "\r\n\r\n", true},
      {"header line of 65536", line + padded("X-Pad: ", 65536) + "\r\n\r\n", false},
      {"header line of 65535 ended by LF alone", line + padded("X-Pad: ", 65535) + "\n\r\n",
       true},
      {"header line of 65536 ended by LF alone", line + padded("X-Pad: ", 65536) + "\n\r\n",
       false},
      // A CR that does not end the line is one of its bytes.
      {"header line of 65535 going on after a CR",
       line + padded("X-Pad: ", 65535) + "\rmore\r\n\r\n", false},
      {"second header line of 65535",
       line + "Host: a\r\n" + padded("X-Pad: ", 65535) + "\r\n\r\n", true},
  };
  for (const LineCase& c : cases) {
    dlib::incoming_things incoming("127.0.0.1", "127.0.0.1", 1, 2);
    EXPECT_EQ(parseThroughView(c.request, incoming), c.parsed) << c.name;
  }

  // What is read is the line as sent, without its end.
  dlib::incoming_things incoming("127.0.0.1", "127.0.0.1", 1, 2);
  ASSERT_TRUE(parseThroughView(line + padded("X-Pad: ", 65535) + "\r\nHost: a\r\n\r\n", incoming));
  EXPECT_EQ(incoming.headers["X-Pad"], std::string(65535 - 7, 'x'));
  EXPECT_EQ(incoming.headers["Host"], "a");
}

// dlib's parser reads the form body of a POST or a PUT itself, and first makes room for
// all of its declared length. It takes the type from the 15th byte of a line that
// starts with "Content-Type:", whatever the 14th is. No request of the protocol sends a
// form: the view ends within any Content-Type line of a POST or a PUT that names the
// form's type, so that the parser rejects the request before it reads the body. Every
// other request, POST and PUT included, is parsed, its body left to the server.
TEST(BoundedInputTest, OnlyAPostOrPutOfAFormEndsTheView) {
  struct MethodCase {
    const char* method;
    const char* contentType;
    bool parsed;
  };
  const char* const form = "Content-Type: application/x-www-form-urlencoded";
  const MethodCase cases[] = {
      {"POST", form, false},
      {"post", form, false},
      {"PUT", form, false},
      {"Put", form, false},
      {"POST", "content-type:Application/X-WWW-Form-Urlencoded ; charset=utf-8", false},
      {"POST", "Content-Type:Xapplication/x-www-form-urlencoded", false},
      {"POST", "Content-Type:\tapplication/x-www-form-urlencoded", false},
      {"POST", "CONTENT-TYPE:-APPLICATION/X-WWW-FORM-URLENCODED;", false},
      {"POST", "Content-Type :  application/x-www-form-urlencoded", false},
      // Not a form to dlib, but named by the form's type: dropped all the same.
      {"POST", "Content-Type: application/x-www-form-urlencoded-not", false},
      {"POST", "Content-Type: text/plain", true},
      {"POST", "Content-Type:Xtext/plain", true},
      {"POST", "X-Content-Type: application/x-www-form-urlencoded", true},
      {"PUT", "Accept: */*", true},
      {"GET", form, true},
      {"POSTS", form, true},
      {"GRANT", form, true},
  };
  for (const MethodCase& c : cases) {
    const std::string request = std::string(c.method) + " / HTTP/1.0\r\n" + c.contentType +
                                "\r\nContent-Length: 10485760\r\n\r\nx=1";
    dlib::incoming_things incoming("127.0.0.1", "127.0.0.1", 1, 2);
    EXPECT_EQ(parseThroughView(request, incoming), c.parsed) << c.method << " " << c.contentType;
    EXPECT_TRUE(incoming.body.empty()) << c.method << " " << c.contentType;
  }
}

// dlib's parser keeps a map entry for each header name and for each cookie, each of
// which costs far more than the few bytes of a short line or pair. A head holds at most
// 100 header lines, and its Cookie lines 200 cookies together; past either the parser
// rejects it, before it has split the line that goes past.
TEST(BoundedInputTest, BoundsTheHeaderLinesAndTheCookiesOfAHead) {
  const auto headerLines = [](std::size_t count) {
    std::string lines;
    for (std::size_t i = 0; i < count; ++i) lines += "h" + std::to_string(i) + ":\r\n";
    return lines;
  };
  // A Cookie line of `pairs` distinct cookies.
  const auto cookieLine = [](std::size_t first, std::size_t pairs) {
    std::string line = "Cookie: ";
    for (std::size_t i = first; i < first + pairs; ++i) {
      line += (i == first ? "c" : "; c") + std::to_string(i) + "=v";
    }
    return line + "\r\n";
  };
  struct Case {
    const char* name;
    std::string headers;
    bool parsed;
  };
  const std::size_t most = vorn::BoundedInput::maxHeaderLines;
  const std::size_t cookies = vorn::BoundedInput::maxCookiePairs;
  const std::vector<Case> cases = {
      {"99 header lines", headerLines(most - 1), true},
      {"100 header lines", headerLines(most), true},
      {"100 header lines, each ended by LF alone", [&] {
         std::string lines = headerLines(most);
         for (std::size_t at = lines.find("\r\n"); at != std::string::npos;
              at = lines.find("\r\n", at)) {
           lines.erase(at, 1);
         }
         return lines;
       }(),
       true},
      {"100 header lines and an empty line ended by LF alone", headerLines(most) + "\n",
       false},
      {"101 header lines", headerLines(most + 1), false},
      {"header lines of a 1 MB head", headerLines(200000), false},
      {"200 cookies", cookieLine(0, cookies), true},
      {"200 cookies on two lines", cookieLine(0, 100) + cookieLine(100, cookies - 100), true},
      {"201 cookies", cookieLine(0, cookies + 1), false},
      {"201 cookies on two lines", cookieLine(0, 100) + cookieLine(100, cookies - 99), false},
      {"201 cookies over 100 lines, one named with blanks", [] {
         std::string lines;
         for (int i = 0; i < 99; ++i) lines += "cookie:c" + std::to_string(i) + "=v;c=w\r\n";
         return lines + "COOKIE : c=v;d=v;e=v\r\n";
       }(),
       false},
      {"a Cookie line of 64 KiB", [] {
         std::string line = "Cookie: ";
         for (int i = 0; line.size() < 65000; ++i) line += "c" + std::to_string(i) + "=;";
         return line + "\r\n";
       }(),
       false},
  };
  for (const Case& c : cases) {
    dlib::incoming_things incoming("127.0.0.1", "127.0.0.1", 1, 2);
    const bool parsed = parseThroughView("GET / HTTP/1.0\r\n" + c.headers + "\r\n", incoming);
    EXPECT_EQ(parsed, c.parsed) << c.name;
    EXPECT_LE(incoming.headers.size(), most) << c.name;
    EXPECT_LE(incoming.cookies.size(), cookies) << c.name;
  }
}

}  // namespace
