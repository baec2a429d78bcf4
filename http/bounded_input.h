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
// - It ends after the Content-Type line of a POST or a PUT that declares a form body
//   (application/x-www-form-urlencoded). dlib's parser reads such a body itself, and
//   first makes room for all of its declared length; no request of the protocol sends
//   a form. Any other POST or PUT is read as every request is, its body skipped by the
//   server a piece at a time.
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
  // reads (the parser trims header values; the protocol text is not looked at).
  enum class Part { method, target, line };
  // The next byte once the current field holds 65535 bytes: a CR that ends the line
  // is passed over. Takes the byte from the view when `take` is set.
  int_type atFieldLimit(bool take);
  // Follows the parser over the byte `c`, just handed out.
  void follow(char c);
  // Whether the method word, complete now, is POST or PUT in any case.
  bool methodMaySendAForm() const;
  // Whether the header line whose first bytes `line_` holds, complete now, declares a
  // form body.
  bool lineDeclaresAForm() const;

  std::streambuf* const source_;
  std::size_t left_;  // 0 also after a POST's or PUT's line that declares a form
  Part part_ = Part::method;
  std::size_t fieldLength_ = 0;  // bytes of the current field or line so far
  char method_[4] = {};          // the first bytes of the method word
  bool mayPostAForm_ = false;    // the method word is POST or PUT
  // The first bytes of the current header line, while the method is POST or PUT: enough
  // for "Content-Type:" and the form's type with blanks around it.
  char line_[80] = {};
  bool heldCr_ = false;          // a CR taken from the source and not yet handed out
};

}  // namespace vorn
