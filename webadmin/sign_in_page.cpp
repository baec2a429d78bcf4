/*
 * Builds the sign-in page. An optional error notice comes first, then a post form to /signin
 * carrying the anti-forgery field for `csrfToken` and name and password inputs. It is wrapped by
 * plainPage, which takes no Viewer.
 */
#include "webadmin/sign_in_page.h"

#include "webadmin/page_frame.h"

namespace vorn::webadmin {

std::string signInPage(const std::string& csrfToken, const std::string& message) {
  std::string content;
  // A message on this page is always shown as an error.
  if (!message.empty()) content += notice(message, true);
  content += "<form method=\"post\" action=\"/signin\" id=\"signin\">" + csrfField(csrfToken) +
             "<label for=\"name\">Name</label><input type=\"text\" id=\"name\" name=\"name\" "
             "autocomplete=\"username\" autofocus>"
             "<label for=\"password\">Password</label><input type=\"password\" id=\"password\" "
             "name=\"password\" autocomplete=\"current-password\">"
             "<br><button type=\"submit\">Sign in</button></form>";
  return plainPage("Sign in", content);
}

}  // namespace vorn::webadmin
