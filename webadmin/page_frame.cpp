/*
 * Builds the HTML shell shared by every page. The head holds the charset, the viewport, an
 * optional meta refresh, the escaped title and the stylesheet link. framedPage adds navigation,
 * where Settings and Accounts appear only for roles allowed them, and a sign-out POST form with
 * the CSRF field. plainPage reuses the same head without navigation. notice and csrfField are
 * small escaped fragments that callers embed.
 */
#include "webadmin/page_frame.h"

#include "output/html_escape.h"

namespace vorn::webadmin {
namespace {

// `refresh` is ready-made HTML and goes in as it is; only the title is escaped.
std::string head(const std::string& title, const std::string& refresh) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">" +
         refresh + "<title>" + escapeHtml(title) +
         " - VORN administration</title><link rel=\"stylesheet\" href=\"/static/admin.css\">"
         "</head>\n";
}

// `href` and `text` are literals from this file, so they are not escaped. aria-current marks the
// current section.
std::string link(const char* href, const char* text, bool current) {
  return std::string("<a href=\"") + href + "\"" + (current ? " aria-current=\"page\"" : "") +
         ">" + text + "</a>";
}

}  // namespace

std::string csrfField(const std::string& token) {
  return "<input type=\"hidden\" name=\"csrf\" value=\"" + escapeHtml(token) + "\">";
}

std::string notice(const std::string& text, bool isError) {
  return std::string("<p class=\"") + (isError ? "error" : "done") + "\" role=\"status\">" +
         escapeHtml(text) + "</p>\n";
}

std::string framedPage(const std::string& title, const Viewer& viewer, Section current,
                       const std::string& content, const std::string& refreshUrl,
                       int refreshSeconds) {
  // An empty URL gives no meta tag, and refreshSeconds is then unused. The URL is escaped for the
  // attribute.
  const std::string refresh =
      refreshUrl.empty() ? ""
                         : "<meta http-equiv=\"refresh\" content=\"" +
                               std::to_string(refreshSeconds) + ";url=" + escapeHtml(refreshUrl) +
                               "\">";
  std::string page = head(title, refresh);
  page += "<body><header><nav>";
  page += "<span class=\"brand\">VORN</span>";
  page += link("/", "Overview", current == Section::overview);
  page += link("/leases", "Leases", current == Section::leases);
  if (roleMay(viewer.role, Action::changeSettings)) {
    page += link("/settings", "Settings", current == Section::settings);
  }
  if (roleMay(viewer.role, Action::manageAccounts)) {
    page += link("/accounts", "Accounts", current == Section::accounts);
  }
  // The account name is escaped. Signing out is a POST carrying the CSRF field, like every form in
  // these pages.
  page += "</nav><form method=\"post\" action=\"/signout\" class=\"signout\"><span>" +
          escapeHtml(viewer.account) + " (" + roleName(viewer.role) + ")</span>" +
          csrfField(viewer.csrfToken) + "<button type=\"submit\">Sign out</button></form>";
  // `content` goes in unescaped, so callers must escape any outside text they put in it.
  page += "</header>\n<main><h1>" + escapeHtml(title) + "</h1>\n" + content + "</main></body></html>\n";
  return page;
}

std::string plainPage(const std::string& title, const std::string& content) {
  return head(title, "") + "<body><main class=\"narrow\"><h1>" + escapeHtml(title) + "</h1>\n" +
         content + "</main></body></html>\n";
}

}  // namespace vorn::webadmin
