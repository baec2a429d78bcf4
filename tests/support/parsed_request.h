// Requests as dlib's own parser hands them to the server, for tests of the code that
// reads them: built from the request line a client would send.
#pragma once

#include <string>

#include <dlib/server/server_http.h>

// The address parsedRequest gives as the client's.
inline constexpr char testClientIp[] = "10.1.2.3";

// The request `method` `target` HTTP/1.0 from testClientIp, parsed by dlib (path,
// method and query parameters as dlib fills them). Throws what dlib throws.
dlib::incoming_things parsedRequest(const std::string& method, const std::string& target);
