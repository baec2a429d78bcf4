// A read-only view of another stream buffer that ends after a fixed number of bytes.
// dlib's request parser limits each header line but not how many lines it reads, and
// it keeps every line it reads: a client that sends header lines without end would
// grow the server for as long as its connection lasts. Parsing through this view puts
// a ceiling on what one request may make the parser hold.
//
// Not buffered: each byte is taken from the source as it is read, so once the view is
// done the source stands exactly after the last byte read through it. One thread at a
// time, like the source.
#pragma once

#include <cstddef>
#include <streambuf>

namespace vorn {

class BoundedInput : public std::streambuf {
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
  std::streambuf* const source_;
  std::size_t left_;
};

}  // namespace vorn
