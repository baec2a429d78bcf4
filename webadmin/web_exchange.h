// A request to the web administration and its answer, as the listener hands them to the
// site and back (admin_web_listener.h, admin_site.h): plain values, so that the site's
// rules can be tested, and fuzzed, without a socket or TLS.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vorn::webadmin {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct WebRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // without the query
  Fields query;        // decoded
  std::string host;    // the Host header
  std::string origin;  // the Origin header, empty when none
  std::string cookie;  // the Cookie header
  std::string body;    // a POST's body (application/x-www-form-urlencoded)
  std::string peer;    // the client's address
};

struct WebAnswer {
  int status = 200;
  std::string contentType = "text/html; charset=utf-8";
  std::string body;
  Fields headers;  // besides the security headers every answer has
};

// The first value of `name` in `fields`, or empty.
std::string fieldValue(const Fields& fields, const std::string& name);

}  // namespace vorn::webadmin
