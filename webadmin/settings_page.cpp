/*
 * Builds the administrators' settings page as HTML. It shows an optional notice first, then one
 * post form each for the pool size, the grant date and the required application version. Each form
 * is filled from the channel's "show" answer, and the result is wrapped in the shared page frame.
 * isWebSetting names the same three settings that the forms send in their hidden `setting` field.
 */
#include "webadmin/settings_page.h"

#include "output/html_escape.h"
#include "state/date_text.h"

namespace vorn::webadmin {
namespace {

// The form id and the input id both come from `setting`, so "pool" gives form "set-pool" and input
// "value-pool", which the label points to. Label, value and help go through escapeHtml but
// `setting` does not, so it must be a literal with no quotes or markup.
std::string settingForm(const char* setting, const std::string& label, const std::string& value,
                        const std::string& help, const Viewer& viewer) {
  return std::string("<form method=\"post\" action=\"/settings\" id=\"set-") + setting + "\">" +
         csrfField(viewer.csrfToken) + "<input type=\"hidden\" name=\"setting\" value=\"" + setting +
         "\"><label for=\"value-" + setting + "\">" + escapeHtml(label) +
         "</label><input type=\"text\" id=\"value-" + setting + "\" name=\"value\" value=\"" +
         escapeHtml(value) + "\"> <button type=\"submit\">Change</button><div class=\"legend\">" +
         escapeHtml(help) + "</div></form>\n";
}

}  // namespace

bool isWebSetting(const std::string& name) {
  // These must match the names given to settingForm in settingsPage, one for each form.
  return name == "pool" || name == "date" || name == "app-version";
}

std::string settingsPage(const Viewer& viewer, const nlohmann::json& show,
                         const std::string& message, bool messageIsError) {
  std::string content;
  if (!message.empty()) content += notice(message, messageIsError);
  // A missing dateValue reads as 0, and a missing pool below reads as 0 too.
  const std::int64_t date = show.value("dateValue", std::int64_t{0});
  content += settingForm("pool", "Tokens in the pool", std::to_string(show.value("pool", 0)),
                         "0 to 1000000; leases already granted are kept when it shrinks.", viewer);
  content += settingForm("date", "Date carried into every grant", formatDate(date),
                         "YYYY-MM-DD; 1970-01-01 means no date.", viewer);
  // A missing requiredAppVersion shows as empty, which the help text describes as accepting every
  // version.
  content += settingForm("app-version", "Required application version",
                         show.value("requiredAppVersion", std::string()),
                         "Only clients of exactly this version get tokens; empty accepts every "
                         "version.", viewer);
  content += "<p class=\"legend\">The port, address and other settings are changed with "
             "<code>vornctl set</code> on the server's computer.</p>";
  return framedPage("Settings", viewer, Section::settings, content);
}

}  // namespace vorn::webadmin
