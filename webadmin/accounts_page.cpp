/*
 * Builds the accounts page's HTML as one string, framed by framedPage. It starts with an optional
 * notice, then a table with one row per account in the order given. Each row carries three small
 * POST forms: change role, set password and remove. After the table comes a form to add an
 * account. Every form carries the viewer's CSRF field, and account names are HTML-escaped wherever
 * they appear.
 */
#include "webadmin/accounts_page.h"

#include "output/html_escape.h"

namespace vorn::webadmin {
namespace {

// Writes one option per role in a fixed order and marks `selected` as chosen. Role names come from
// roleName's fixed set and are written unescaped.
std::string roleOptions(Role selected) {
  std::string options;
  for (Role role : {Role::viewer, Role::operator_, Role::admin}) {
    options += std::string("<option value=\"") + roleName(role) + "\"" +
               (role == selected ? " selected" : "") + ">" + roleName(role) + "</option>";
  }
  return options;
}

// Builds one inline form posting to /accounts/<action>. It carries the CSRF field, the account
// name in an escaped hidden field, then `fields` and a submit button. The trailing space separates
// a row's forms.
std::string accountForm(const char* action, const std::string& name, const std::string& fields,
                        const char* button, const Viewer& viewer) {
  return std::string("<form class=\"inline\" method=\"post\" action=\"/accounts/") + action + "\">" +
         csrfField(viewer.csrfToken) + "<input type=\"hidden\" name=\"name\" value=\"" +
         escapeHtml(name) + "\">" + fields + "<button type=\"submit\">" + button + "</button></form> ";
}

}  // namespace

std::string accountsPage(const Viewer& viewer, const std::vector<Account>& accounts,
                         const std::string& message, bool messageIsError) {
  std::string content;
  // The message goes above the table, shown as an error or a confirmation according to
  // messageIsError.
  if (!message.empty()) content += notice(message, messageIsError);
  content += "<table id=\"accounts\"><thead><tr><th>Name</th><th>Role</th><th>Changes</th></tr>"
             "</thead><tbody>\n";
  for (const Account& account : accounts) {
    content += "<tr><td>" + escapeHtml(account.name) + "</td><td>" + roleName(account.role) +
               "</td><td>";
    content += accountForm("role", account.name,
                           "<select name=\"role\" aria-label=\"Role\">" + roleOptions(account.role) +
                               "</select> ",
                           "Change role", viewer);
    content += accountForm("password", account.name,
                           "<input type=\"password\" name=\"password\" autocomplete=\"new-password\" "
                           "aria-label=\"New password\" placeholder=\"new password\"> ",
                           "Set password", viewer);
    // The removal form has no fields of its own: the hidden name is all it sends.
    content += accountForm("remove", account.name, "", "Remove", viewer);
    content += "</td></tr>\n";
  }
  // The add form starts with viewer selected.
  content += "</tbody></table>\n<h2>Add an account</h2>"
             "<form method=\"post\" action=\"/accounts/add\" id=\"add-account\">" +
             csrfField(viewer.csrfToken) +
             "<label for=\"new-name\">Name</label><input type=\"text\" id=\"new-name\" name=\"name\">"
             "<label for=\"new-role\">Role</label><select id=\"new-role\" name=\"role\">" +
             roleOptions(Role::viewer) +
             "</select><label for=\"new-password\">Password</label><input type=\"password\" "
             "id=\"new-password\" name=\"password\" autocomplete=\"new-password\">"
             "<br><button type=\"submit\">Add</button></form>\n"
             "<p class=\"legend\">A viewer sees the pages; an operator also frees tokens; an admin "
             "also changes the settings and the accounts. A change of an account's password or "
             "role, or its removal, ends its sessions.</p>";
  return framedPage("Accounts", viewer, Section::accounts, content);
}

}  // namespace vorn::webadmin
