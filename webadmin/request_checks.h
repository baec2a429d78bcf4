// The checks every request to the web administration passes before a page or an action
// sees it, and the headers every answer carries, as the OWASP CSRF guidance and the
// browsers' own protections ask:
//   - the Host header must name the listener (one of its names, with its port), so a
//     name an attacker points at the listener (DNS rebinding) gets nothing;
//   - a changing request (POST), the sign-in included, must come with an Origin header
//     that is the listener's own origin ("https://" + the Host it named), and with the
//     anti-forgery token of its session (or, before a sign-in, of its sign-in form),
//     compared in constant time;
//   - the session cookie is "__Host-vorn-session", Secure, HttpOnly, SameSite=Strict,
//     Path=/; the sign-in form's token cookie is "__Host-vorn-signin", the same.
// Pure.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vorn::webadmin {

inline constexpr char sessionCookieName[] = "__Host-vorn-session";
inline constexpr char signInCookieName[] = "__Host-vorn-signin";

// The names a listener answers to, each with the port ("127.0.0.1:8443",
// "localhost:8443", "[::1]:8443", "admin.example.com:8443"), compared without regard to
// ASCII case.
struct ListenerNames {
  std::vector<std::string> hostsWithPort;
};

// Whether the Host header `host` names the listener. A Host without a port names port
// 443; an IPv6 address must stand in brackets ("[::1]:8443").
bool hostNamesListener(const std::string& host, const ListenerNames& names);

// Whether `origin` (the Origin header; empty when the request had none) is the
// listener's own, given the Host header the request named (already checked). A missing
// or "null" Origin is refused, and so is one with anything after the host and port.
bool originIsListener(const std::string& origin, const std::string& host);

// Whether two anti-forgery tokens are equal and not empty, in time that does not depend
// on where they differ.
bool tokensMatch(const std::string& sent, const std::string& expected);

// The value of the cookie `name` in the Cookie header `cookieHeader` ("a=b; c=d"), the
// first when the name comes twice; empty when absent.
std::string cookieValue(const std::string& cookieHeader, const std::string& name);

// A Set-Cookie value for `name`=`value`, with the attributes above; `maxAgeSeconds` 0
// for a cookie of the browser's session, -1 to delete it.
std::string setCookieValue(const std::string& name, const std::string& value, long maxAgeSeconds);

// The headers every answer carries: a strict Content-Security-Policy (nothing from
// elsewhere, no inline script or style, frame-ancestors 'none', form-action 'self'),
// Cache-Control: no-store, Strict-Transport-Security, X-Frame-Options: DENY,
// X-Content-Type-Options: nosniff, Referrer-Policy: same-origin (not no-referrer: under
// that policy a browser sends "Origin: null" with every form, its own included, and the
// Origin check could not tell the listener's pages from any other).
std::vector<std::pair<std::string, std::string>> securityHeaders();

// The fields of an application/x-www-form-urlencoded body, decoded ('+' is a blank,
// %XX a byte), in the order they come; a field without '=' has an empty value, and
// empty fields ("a=1&&b=2") are skipped. A malformed escape makes the whole body
// unreadable: false, with `fields` empty.
bool parseFormBody(const std::string& body, std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace vorn::webadmin
