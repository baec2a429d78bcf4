// The second version of the token protocol. The version number follows the token path
// prefix and one more byte ("/vorn/token/2/<text>", "/vorn/token?2&..."). A grant
// names its token identifier in "token", and adds the computer and the client's
// application version; a renewal carries its encoded text after the version digits and
// one more byte, and so does a return. Pure; thread-safe.
#pragma once

#include <cstddef>

#include <dlib/server/server_http.h>

#include "http/token_request.h"

// Reads a request whose path starts with the token path prefix, `prefixLength` bytes
// long, and whose version number is written with `versionDigits` digits. Returns a
// renewal, a grant or a return, or an unsupported request (whole path as payload) for
// any other method word. Throws std::out_of_range for a renewal or a return whose path
// ends with the version digits.
vorn::TokenRequest parseRequestV2(const dlib::incoming_things& request, std::size_t prefixLength,
                            std::size_t versionDigits);
