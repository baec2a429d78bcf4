// Reading a query parameter of a parsed request. Pure; thread-safe.
#pragma once

#include <dlib/server/server_http.h>
#include <string>

// The value of the query parameter `key`, or "" when the request has none.
inline std::string queryValue(const dlib::incoming_things& request, const char* key) {
  const auto found = request.queries.find(key);
  return found == request.queries.end() ? std::string() : found->second;
}
