// The frame every page of the web administration shares: the document, its one
// stylesheet (served by the program itself, site_assets.h), the navigation that the
// signed-in account's role allows, and the sign-out button with its anti-forgery
// token. No script and no inline style, so that the strict Content-Security-Policy
// (request_checks.h) holds without exceptions. Pure.
#pragma once

#include <string>

#include "webadmin/admin_role.h"

namespace vorn::webadmin {

// Who is signed in, as a page shows it.
struct Viewer {
  std::string account;
  Role role = Role::viewer;
  std::string csrfToken;
};

enum class Section { overview, leases, settings, accounts };

// A whole page: `title`, the navigation with `current` marked, and `content` (HTML
// the caller built, every outside text already escaped). `refreshUrl`, when given, is
// loaded again every `refreshSeconds` seconds.
std::string framedPage(const std::string& title, const Viewer& viewer, Section current,
                       const std::string& content, const std::string& refreshUrl = "",
                       int refreshSeconds = 0);

// A page without the navigation (the sign-in page, errors).
std::string plainPage(const std::string& title, const std::string& content);

// A hidden form field carrying the anti-forgery token.
std::string csrfField(const std::string& token);

// A notice above a page's content: `text` escaped, as good news or as an error.
std::string notice(const std::string& text, bool isError);

}  // namespace vorn::webadmin
