// The check of a request's declared body length. Pure; thread-safe.
#pragma once

#include <string>

// Whether `text`, the value of a Content-Length header, is an unsigned decimal number
// no larger than `maxLength`. Blanks (spaces, tabs) may surround the digits; anything
// else, an empty text included, gives false.
bool isContentLengthAllowed(const std::string& text, unsigned long maxLength);
