// The first version of the token protocol. A grant names its token identifier in the
// "computer" parameter and its user in "login"; a renewal carries its encoded text
// right after the one byte that follows the token path prefix ("/vorn/token/<text>"),
// and so does a return, which hands back the token that the text names.
// Pure; thread-safe.
#pragma once

#include <cstddef>

#include <dlib/server/server_http.h>

#include "http/token_request.h"

// Reads a request whose path starts with the token path prefix, `prefixLength` bytes
// long. Returns a renewal, a grant or a return, or an unsupported request (whole path
// as payload) for any other method word. Throws std::out_of_range for a renewal or a
// return whose path is exactly the prefix.
vorn::TokenRequest parseRequestV1(const dlib::incoming_things& request, std::size_t prefixLength);
