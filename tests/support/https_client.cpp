/*
 * Runs one libcurl easy transfer per call and collects the answer through two callbacks: keepBody
 * appends each body chunk, keepHeader splits each header line into a lower-cased name and a
 * trimmed value. httpsExchange sets the options from the request, performs the transfer, then
 * frees the header and resolve lists; formBody builds a percent-encoded form body.
 */
#include "tests/support/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace {

size_t keepBody(char* data, size_t size, size_t count, void* answer) {
  static_cast<HttpsAnswer*>(answer)->body.append(data, size * count);
  // Returning the full count tells curl every byte was taken; a smaller count would make it abort
  // the transfer.
  return size * count;
}

size_t keepHeader(char* data, size_t size, size_t count, void* answer) {
  std::string line(data, size * count);
  const std::size_t colon = line.find(':');
  // The status line and the blank line ending the headers have no colon and are skipped.
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Only leading spaces are trimmed, then the CR LF ending each header line, so "Set-Cookie:
    // a=b\r\n" gives "a=b".
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<HttpsAnswer*>(answer)->headers.emplace_back(std::move(name), std::move(value));
  }
  return size * count;
}

}  // namespace

std::string HttpsAnswer::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "";
}

std::vector<std::string> HttpsAnswer::headersNamed(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (key == name) values.push_back(value);
  }
  return values;
}

HttpsAnswer httpsExchange(const HttpsRequest& request) {
  HttpsAnswer answer;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  curl_slist* headers = nullptr;
  for (const std::string& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  curl_slist* resolve = nullptr;
  if (!request.connectTo.empty()) {
    // host:port:address, from the URL's own host and port.
    const std::string rest = request.url.substr(std::string("https://").size());
    const std::string hostPort = rest.substr(0, rest.find('/'));
    resolve = curl_slist_append(resolve, (hostPort + ":" + request.connectTo).c_str());
    curl_easy_setopt(curl.get(), CURLOPT_RESOLVE, resolve);
  }
  curl_easy_setopt(curl.get(), CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, request.caFile.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  // Timeouts then work without signals, which lets the call run on any thread.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, keepBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, keepHeader);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &answer);
  if (request.method == "POST") {
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, request.body.c_str());
    // The size is given outright so the body is sent as stored, not cut at a first zero byte.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  const CURLcode code = curl_easy_perform(curl.get());
  if (code == CURLE_OK) {
    // status is filled only on success; on failure it stays 0 and error carries curl's text.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  } else {
    answer.error = curl_easy_strerror(code);
  }
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  return answer;
}

std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    char* escaped = curl_easy_escape(nullptr, value.c_str(), static_cast<int>(value.size()));
    // Names are used as given and only values escaped: {"a","x y"},{"b","1"} give a=x%20y&b=1.
    body += name + "=" + escaped;
    curl_free(escaped);
  }
  return body;
}
