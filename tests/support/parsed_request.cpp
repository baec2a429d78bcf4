#include "tests/support/parsed_request.h"

#include <sstream>

dlib::incoming_things parsedRequest(const std::string& method, const std::string& target) {
  dlib::incoming_things request(testClientIp, "127.0.0.1", 40000, 8080);
  std::istringstream in(method + " " + target + " HTTP/1.0\r\n\r\n");
  dlib::parse_http_request(in, request, 10 * 1024 * 1024);
  return request;
}
