// A request's declared body: the check of its length, and the reading that skips it.
// No request of the protocol has a body, so the server never keeps one. Thread-safe:
// each call uses only what it is given.
#pragma once

#include <istream>
#include <string>

// Reads `text`, the value of a Content-Length header, into `length`. Returns true when
// it is an unsigned decimal number no larger than `maxLength`; blanks (spaces, tabs)
// may surround the digits. Anything else, an empty text included, gives false and
// leaves `length` as it was.
bool readContentLength(const std::string& text, unsigned long maxLength, unsigned long& length);

// Reads the next `length` bytes of `in` and drops them, a piece at a time through the
// stream's own buffer, so that a body costs no memory however long it is. Reads exactly
// those bytes and asks the input for no byte after them. Returns true when all of them
// came; false (and `in` failed) when the input ended or failed first.
bool skipBody(std::istream& in, unsigned long length);
