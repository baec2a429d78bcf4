// A browser's side of the web administration for the benchmark: one HTTPS connection
// kept open through libcurl, as a browser keeps one to the site, trusting only the
// certificate the server made; signs in as the sign-in form asks (its hidden
// anti-forgery field, its cookie, the site's Origin) and then fetches pages with the
// session's cookie, timing each exchange. Linux only; one object per thread.
#pragma once

#include <memory>
#include <string>

namespace bench {

struct WebPage {
  long status = 0;      // 0 when no answer came
  std::string error;    // curl's reason, when no answer came
  std::string body;
  std::string sessionCookie;  // "name=value" of a __Host-vorn-session Set-Cookie, if any
  std::string signInCookie;   // the same of __Host-vorn-signin
  double ms = 0;        // from the request's start to the answer's last byte
};

class AdminWebClient {
 public:
  // The listener at https://127.0.0.1:`port`; `caFile` holds the certificate to trust.
  AdminWebClient(int port, const std::string& caFile);
  ~AdminWebClient();
  AdminWebClient(const AdminWebClient&) = delete;
  AdminWebClient& operator=(const AdminWebClient&) = delete;

  // Signs in as `name`; throws with the server's answer when no session cookie came.
  void signIn(const std::string& name, const std::string& password);
  // GET of `path` ("/", "/?refresh=1") with the session's cookie, once signed in.
  WebPage get(const std::string& path);

 private:
  WebPage exchange(const std::string& path, const std::string& cookie, const std::string& postBody);

  struct Handle;
  std::unique_ptr<Handle> handle_;
  int port_;
  std::string caFile_;
  std::string session_;
};

}  // namespace bench
