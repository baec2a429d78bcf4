// For the web administration's tests: one HTTPS request through libcurl, trusting only
// the certificate authority (or self-signed certificate) in the file the test names,
// with the headers the test chooses (Host, Origin, Cookie) and without following
// redirects, so that a test sees each answer as the server sent it.
// Test code only; any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct HttpsAnswer {
  long status = 0;              // 0 when no answer came
  std::string error;            // curl's reason, when no answer came
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first header named `name` (lower case), or "".
  std::string header(const std::string& name) const;
  // Every value of the header `name`.
  std::vector<std::string> headersNamed(const std::string& name) const;
};

struct HttpsRequest {
  std::string url;        // https://127.0.0.1:PORT/path?query
  std::string method = "GET";
  std::string body;       // for POST, application/x-www-form-urlencoded
  std::string caFile;     // the certificate to trust
  std::vector<std::string> headers;  // "Origin: https://...", "Cookie: a=b", "Host: ..."
  // Where the URL's host and port really go ("127.0.0.1"), so that a test may name the
  // listener by another name in the URL (and so in the Host header and the TLS name).
  std::string connectTo;
};

HttpsAnswer httpsExchange(const HttpsRequest& request);

// A form body of `fields`, each value percent-encoded.
std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields);
