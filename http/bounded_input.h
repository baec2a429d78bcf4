// A read-only view of a connection's input through which dlib's request parser reads a
// request head, so that the parser reads what a request of the protocol may hold and
// nothing that would make it hold more:
//
// - The view ends after a fixed number of bytes. dlib's parser limits each header line
//   but not how many lines it reads, and it keeps every line it reads: a client that
//   sends header lines without end would grow the server for as long as its connection
//   lasts.
// - It hides the CR that ends a line of 65535 bytes. dlib's parser keeps at most 65535
//   bytes of a field of the request line or of a header line, and counts the CR that
//   ends a line among them: a protocol text or a header line of 65535 bytes would be
//   rejected for its CR. Without that CR the parser counts the line's own bytes, as it
//   does for the method word and the target, and for lines that end with LF alone.
// - It holds at most 100 header lines: after the 100th only the empty line that ends
//   the head may follow, and the view ends within any other. dlib keeps each line it
//   reads in a map entry that costs far more than a short line's bytes (a head of
//   lines like "h1f:" grows the server by many times its size). A browser sends
//   about 20.
// - It ends within a Cookie line once the head's Cookie lines hold more than 200
//   pairs: dlib splits each pair into a map entry of its own, and no request of the
//   protocol sends cookies; a browser that keeps some for the server's host sends at
//   most 180.
// - It ends within a Content-Type line of a POST or a PUT whose value holds the form
//   type (x-www-form-urlencoded, in any case, anywhere after the colon). dlib's parser
//   reads a form body itself, and first makes room for all of its declared length; no
//   request of the protocol sends a form. dlib picks the value out by its place in the
//   line, not by the header's syntax (any byte after the colon is skipped, the value is
//   not trimmed, the last such line counts), so a check that followed its reading would
//   have to follow each of those quirks; any value that dlib could take for a form
//   holds the type's text, so a search for that text leaves no spelling by which a
//   form gets through. Any other POST or PUT is read as every request is, its body
//   skipped by the server a piece at a time.
//
// Where the view ends, the parser finds the end of the input inside the head and
// rejects the request.
//
// Not buffered: each byte is taken from the source as it is read, so once the view is
// done the source stands exactly after the last byte read through it (or after the
// CR it hid). One thread at a time, like the source.
#pragma once

#include <cstddef>
#include <streambuf>

namespace vorn {

class BoundedInput final : public std::streambuf {
 public:
  // `source` is not owned and must outlive the view. At most `limit` bytes can be read
  // through the view; after them it reports the end of the input.
  BoundedInput(std::streambuf* source, std::size_t limit) : source_(source), left_(limit) {}

  // Whether the view has handed out all the bytes it may.
  bool exhausted() const { return left_ == 0; }

  // How many header lines a request head may hold.
  static constexpr std::size_t maxHeaderLines = 100;
  // How many cookies (name=value pairs) the Cookie lines of a head may hold together.
  static constexpr std::size_t maxCookiePairs = 200;

 protected:
  int_type underflow() override;
  int_type uflow() override;

 private:
  // The longest field or line dlib's parser accepts.
  static constexpr std::size_t longestField = 65535;

  // Where in the request head the next byte falls: the method word and the target end
  // at a blank or at the end of a line; the protocol text and each header line end
  // with their line. The parser also skips blanks after the method word and the
  // target, which here end a field each: the count runs ahead of the parser's then,
  // and a CR it hides would have fitted anyway, with no effect on what the server
  // reads (the parser trims header values; the protocol text is not looked at). So the
  // view's lines start no later than the parser's: it finds every header line the
  // parser reads, and may count a line more.
  enum class Part { method, target, line };
  // What the current line is, once its name (the bytes before its first colon) is
  // complete.
  enum class LineKind { name, contentType, cookie, other };
  // The next byte once the current field holds 65535 bytes: a CR that ends the line
  // is passed over. Takes the byte from the view when `take` is set.
  int_type atFieldLimit(bool take);
  // Follows the parser over the byte `c`, just handed out.
  void follow(char c);
  // Follows a byte of the protocol text or of a header line.
  void followLine(char c);
  // Whether the method word, complete now, is POST or PUT in any case.
  bool methodMaySendAForm() const;
  // What the line whose first bytes `line_` holds is, now that its name is complete.
  LineKind kindOfName() const;
  // Ends the view: the next read finds the end of the input.
  void end() { left_ = 0; }

  std::streambuf* const source_;
  std::size_t left_;
  Part part_ = Part::method;
  std::size_t fieldLength_ = 0;  // bytes of the current field or line so far
  char method_[4] = {};          // the first bytes of the method word
  bool mayPostAForm_ = false;    // the method word is POST or PUT
  // The first bytes of the current line: enough for the names looked for, with blanks
  // around them.
  char line_[32] = {};
  LineKind lineKind_ = LineKind::name;
  std::size_t formTypeMatched_ = 0;  // bytes of the form type just seen in a Content-Type
  std::size_t linesRead_ = 0;        // complete lines after the target: protocol, headers
  std::size_t cookiePairs_ = 0;
  bool heldCr_ = false;  // a CR taken from the source and not yet handed out
};

}  // namespace vorn
