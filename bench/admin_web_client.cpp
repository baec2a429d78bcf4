/*
 * Implements the benchmark's HTTPS admin client on one reused libcurl easy handle. exchange sets
 * every option afresh for each request, adds the cookie and, for a POST, the Origin and form
 * content type, and collects the body and the two vorn cookies into a WebPage through the two
 * callbacks. signIn fetches the form for its csrf value and sign-in cookie, posts the credentials
 * back with that cookie, and keeps the session cookie from the 303 answer for every later get; get
 * before signIn sends no cookie.
 */
#include "bench/admin_web_client.h"

#include <curl/curl.h>

#include <chrono>
#include <regex>
#include <stdexcept>

namespace bench {
namespace {

// Returning the full byte count tells libcurl that everything was taken; any other value would
// abort the transfer.
size_t keepBody(char* data, size_t size, size_t count, void* page) {
  static_cast<WebPage*>(page)->body.append(data, size * count);
  return size * count;
}

// Keeps the two cookies the sign-in sets; the rest of the headers do not matter here.
size_t keepCookies(char* data, size_t size, size_t count, void* page) {
  const std::string line(data, size * count);
  // libcurl calls this once per header line; group 1 is the whole "name=value" pair, and group 2,
  // session or signin, picks which field receives it.
  static const std::regex setCookie("^[Ss]et-[Cc]ookie: *(__Host-vorn-(session|signin)=[^;\r\n]*)");
  std::smatch found;
  if (std::regex_search(line, found, setCookie)) {
    WebPage& p = *static_cast<WebPage*>(page);
    (found[2] == "session" ? p.sessionCookie : p.signInCookie) = found[1].str();
  }
  return size * count;
}

// Percent-encodes a form value so that characters such as '&' or '=' cannot split the body; "a
// b&c" becomes "a%20b%26c".
std::string escaped(CURL* curl, const std::string& value) {
  char* text = curl_easy_escape(curl, value.c_str(), static_cast<int>(value.size()));
  std::string result = text;
  curl_free(text);
  return result;
}

}  // namespace

struct AdminWebClient::Handle {
  CURL* curl = curl_easy_init();
  ~Handle() { curl_easy_cleanup(curl); }
};

AdminWebClient::AdminWebClient(int port, const std::string& caFile)
    : handle_(std::make_unique<Handle>()), port_(port), caFile_(caFile) {
  // A handle that failed to start would make every later exchange unusable, so construction fails
  // instead.
  if (handle_->curl == nullptr) throw std::runtime_error("curl_easy_init failed");
}

AdminWebClient::~AdminWebClient() = default;

WebPage AdminWebClient::exchange(const std::string& path, const std::string& cookie,
                                 const std::string& postBody) {
  WebPage page;
  CURL* curl = handle_->curl;
  // The reset clears every option, so everything below, callbacks included, has to be set again on
  // each call.
  curl_easy_reset(curl);  // keeps the open connection
  const std::string origin = "https://127.0.0.1:" + std::to_string(port_);
  const std::string url = origin + path;
  curl_slist* headers = nullptr;
  if (!cookie.empty()) headers = curl_slist_append(headers, ("Cookie: " + cookie).c_str());
  if (!postBody.empty()) {
    headers = curl_slist_append(headers, ("Origin: " + origin).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so postBody must outlive curl_easy_perform, which it does
    // as a parameter of this call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody.size()));
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // Without NOSIGNAL, libcurl's timeout may use signals, which breaks when several clients run on
  // different threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &page);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keepCookies);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &page);
  const auto started = std::chrono::steady_clock::now();
  const CURLcode code = curl_easy_perform(curl);
  page.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (code == CURLE_OK) {
    // On failure status stays 0 and error holds curl's reason, which is what WebPage documents.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &page.status);
  } else {
    page.error = curl_easy_strerror(code);
  }
  curl_slist_free_all(headers);
  return page;
}

void AdminWebClient::signIn(const std::string& name, const std::string& password) {
  const WebPage form = exchange("/signin", "", "");
  std::smatch csrf;
  if (form.status != 200 || form.signInCookie.empty() ||
      !std::regex_search(form.body, csrf, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\""))) {
    throw std::runtime_error("no sign-in form: " + std::to_string(form.status) + " " + form.error);
  }
  const WebPage signedIn =
      exchange("/signin", form.signInCookie,
               "csrf=" + csrf[1].str() + "&name=" + escaped(handle_->curl, name) +
                   "&password=" + escaped(handle_->curl, password));
  // Only a redirect carrying a session cookie counts as success; any other answer throws with at
  // most 300 bytes of the body.
  if (signedIn.status != 303 || signedIn.sessionCookie.empty()) {
    throw std::runtime_error("the sign-in was refused: " + std::to_string(signedIn.status) + " " +
                             signedIn.error + signedIn.body.substr(0, 300));
  }
  session_ = signedIn.sessionCookie;
}

WebPage AdminWebClient::get(const std::string& path) { return exchange(path, session_, ""); }

}  // namespace bench
