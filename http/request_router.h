// The first look at a request: which kind it is, by its path, and for token requests
// which protocol version reads the rest. Paths are compared byte for byte, as the
// client sent them: query string included, nothing decoded, case counts.
// Pure apart from reading the profile; thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include <dlib/server/server_http.h>

#include "http/token_request.h"

// The protocol version a token path names, and how many digits it was written with.
struct ProtocolVersion {
  int version;
  std::size_t digits;
};

// Reads the version number that follows the token path prefix (`prefixLength` bytes)
// and one more byte of `path`, whatever that byte is. The digits run to a "/", a "&" or
// the end of the path. Version 1 stands for a number written as 0 or not at all, for
// anything but digits there, and for a number that grows past three figures (reading
// stops at its first digit too many). `digits` counts the digits read.
ProtocolVersion readProtocolVersion(const std::string& path, std::size_t prefixLength);

// Returns the request the client made: the probe, the status page ("" or "/"), a
// token request of a supported version, an unsupported one (its whole path as
// payload), or an unrecognised path. Throws std::out_of_range for a renewal or a return
// whose path ends before its text could start (the prefix alone in version 1, the
// version digits last in version 2).
vorn::TokenRequest dispatchRequest(const dlib::incoming_things& request);
