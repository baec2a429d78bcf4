/*
 * Answers each web request of the administration site. answer checks the Host against the
 * listener's names and adds security headers. route checks the method, origin, form and CSRF
 * token, finds the signed-in caller through the session cookie and the account store, and then
 * dispatches by path and role to page builders or change handlers. Server changes go to
 * AdminOperations as channel requests named after the caller, and changes that take effect are
 * recorded in the usage log. A session holds its account's stamp, so a changed password or role,
 * or a removal, ends it.
 */
#include "webadmin/admin_site.h"

#include "log/log.h"
#include "log/visible_text.h"
#include "webadmin/accounts_page.h"
#include "webadmin/leases_page.h"
#include "webadmin/overview_page.h"
#include "webadmin/page_frame.h"
#include "webadmin/password_hash.h"
#include "webadmin/settings_page.h"
#include "webadmin/sign_in_page.h"
#include "webadmin/site_assets.h"

namespace vorn::webadmin {

using nlohmann::json;

// Holds the session found for a request and the viewer built from it. The viewer's role comes from
// the account store, not from the session.
struct AdminSite::Caller {
  Session session;
  Viewer viewer;
};

namespace {

WebAnswer page(int status, std::string body) {
  WebAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

// A 303 makes the client fetch the target with GET, even after a POST. The body offers a link for
// clients that do not follow Location.
WebAnswer redirect(const std::string& to) {
  WebAnswer answer;
  answer.status = 303;
  answer.headers.emplace_back("Location", to);
  answer.body = plainPage("Moved", "<p><a href=\"" + to + "\">Continue</a></p>");
  return answer;
}

// Builds an error notice with a link back to the overview.
WebAnswer refusal(int status, const std::string& title, const std::string& why) {
  return page(status, plainPage(title, notice(why, true) + "<p><a href=\"/\">Back</a></p>"));
}

// Whole seconds since the wall clock's epoch, truncated.
std::int64_t seconds(WallClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// The state in the channel's answer to "show".
json stateOf(const json& show) {
  // Any answer without an object "state" gives an empty object, so the pages always have an object
  // to read.
  const auto state = show.find("state");
  return state != show.end() && state->is_object() ? *state : json::object();
}

std::string errorOf(const json& answer) {
  // Uses the channel's "error" text, or a generic line when there is none.
  return answer.value("error", std::string("the server refused the change"));
}

}  // namespace

AdminSite::AdminSite(ListenerNames names, AccountStore& accounts, AdminOperations& operations,
                     SiteClocks clocks)
    : names_(std::move(names)), accounts_(accounts), operations_(operations), clocks_(std::move(clocks)) {}

WebAnswer AdminSite::answer(const WebRequest& request) {
  // A Host that does not name the listener gets 421 without routing, so none of that request's
  // cookies or form fields are read.
  WebAnswer answer = hostNamesListener(request.host, names_)
                         ? route(request)
                         : page(421, plainPage("Wrong address",
                                               notice("This server is not reached by that name.", true)));
  // Security headers are added to every answer, the 421 included.
  for (auto& header : securityHeaders()) answer.headers.push_back(std::move(header));
  return answer;
}

bool AdminSite::findCaller(const WebRequest& request, bool isActivity, Caller& caller) {
  // A caller needs a session cookie, a live session, and an account whose current stamp equals the
  // one stored in the session. isActivity is passed on to the session lookup.
  const std::string id = cookieValue(request.cookie, sessionCookieName);
  if (id.empty()) return false;
  std::optional<Session> session = sessions_.find(id, clocks_.wall(), isActivity);
  if (!session) return false;
  const std::optional<Account> account = accounts_.find(session->account);
  // A missing account or a changed stamp means the account was removed or its password or role
  // changed since sign-in. The session is ended here instead of being used.
  if (!account || account->stamp() != session->accountStamp) {
    sessions_.end(id);
    return false;
  }
  caller.session = std::move(*session);
  // The role is taken fresh from the account. Because a role change also changes the stamp, a
  // session never outlives the role it started with.
  caller.viewer = Viewer{caller.session.account, account->role, caller.session.csrfToken};
  return true;
}

json AdminSite::currentState(const Caller& caller) {
  // The request is named "web:<account>" for the server's log.
  return stateOf(operations_.carryOut({{"command", "show"}}, "web:" + caller.session.account));
}

void AdminSite::record(const Caller& caller, const std::string& peer, const std::string& action,
                       const std::string& detail) {
  operations_.record(AdministratorAction{caller.session.account, peer, action, detail});
}

WebAnswer AdminSite::route(const WebRequest& request) {
  const std::string& path = request.path;
  // Anything but GET and POST gets 405 with an Allow header naming the two.
  if (request.method != "GET" && request.method != "POST") {
    WebAnswer answer = page(405, plainPage("Not allowed", notice("Only GET and POST are served.", true)));
    answer.headers.emplace_back("Allow", "GET, POST");
    return answer;
  }
  const bool post = request.method == "POST";
  // The stylesheet is served before any session check, so it needs no sign-in.
  if (!post && path == "/static/admin.css") {
    WebAnswer answer = page(200, adminStylesheet());
    answer.contentType = "text/css; charset=utf-8";
    return answer;
  }
  // A changing request must come from the listener's own pages: its origin, and the
  // token of the form those pages gave it.
  Fields form;
  if (post) {
    // For every POST, the Origin is checked first and the body is parsed only if that passes.
    if (!originIsListener(request.origin, request.host)) {
      return refusal(403, "Refused", "This request did not come from this site's own pages.");
    }
    if (!parseFormBody(request.body, form)) {
      return refusal(400, "Refused", "The form could not be read.");
    }
  }
  // Sign-in has no session yet, so its POST token is matched against the sign-in cookie instead of
  // a session's.
  if (path == "/signin") {
    if (!post) return signInForm(request, "", 200);
    if (!tokensMatch(fieldValue(form, "csrf"), cookieValue(request.cookie, signInCookieName))) {
      return refusal(403, "Refused", "This request did not come from this site's own pages.");
    }
    return signIn(request, form);
  }
  // The overview's own refresh leaves the idle time running.
  const bool isActivity = !(path == "/" && !post && !fieldValue(request.query, refreshQuery).empty());
  Caller caller;
  if (!findCaller(request, isActivity, caller)) {
    // A POST without a valid session gets 403, while a GET is sent to /signin.
    if (post) return refusal(403, "Signed out", "The session has ended; sign in again.");
    return redirect("/signin");
  }
  if (post && !tokensMatch(fieldValue(form, "csrf"), caller.session.csrfToken)) {
    return refusal(403, "Refused", "This request did not come from this site's own pages.");
  }
  // For a POST, the parsed form replaces the query, so handlers read their fields the same way for
  // both methods.
  WebRequest withForm = request;
  withForm.query = post ? form : request.query;
  // Sign-out is POST only; a GET of /signout falls through to 404.
  if (path == "/signout" && post) return signOut(withForm, caller);
  if (path == "/" && !post) {
    const json status = operations_.carryOut({{"command", "status"}}, "web:" + caller.session.account);
    const std::int64_t now = seconds(clocks_.wall());
    return page(200, overviewPage(caller.viewer, status, operations_.usage(now), now));
  }
  if (path == "/leases" && !post) {
    const json show = currentState(caller);
    return page(200, leasesPage(caller.viewer, show, request.query, "", false));
  }
  if (path == "/leases/free") {
    // The role check comes before the method check, so the GET confirmation page is refused as
    // well.
    if (!roleMay(caller.viewer.role, Action::freeToken)) {
      return refusal(403, "Not allowed", "Freeing tokens needs the operator or admin role.");
    }
    if (post) return freeToken(withForm, caller);
    const json show = currentState(caller);
    return page(200, confirmFreePage(caller.viewer, show, fieldValue(request.query, "token")));
  }
  if (path == "/settings") {
    if (!roleMay(caller.viewer.role, Action::changeSettings)) {
      return refusal(403, "Not allowed", "The settings need the admin role.");
    }
    if (post) return changeSetting(withForm, caller);
    const json show = currentState(caller);
    return page(200, settingsPage(caller.viewer, show, "", false));
  }
  // An rfind at 0 is a starts-with test. substr(10) drops the 10 characters of "/accounts/", so
  // "/accounts/add" gives "add".
  if (path == "/accounts" || path.rfind("/accounts/", 0) == 0) {
    if (!roleMay(caller.viewer.role, Action::manageAccounts)) {
      return refusal(403, "Not allowed", "The accounts need the admin role.");
    }
    if (post && path != "/accounts") return changeAccount(withForm, caller, path.substr(10));
    // A GET of /accounts/<anything> leaves this branch and reaches the 404 below.
    if (!post && path == "/accounts") {
      std::vector<Account> accounts;
      std::string error;
      const bool listed = accounts_.list(accounts, error);
      // If listing fails, its error becomes the page's message with status 500.
      return page(listed ? 200 : 500, accountsPage(caller.viewer, accounts, error, !listed));
    }
  }
  return page(404, plainPage("Not found", notice("There is no such page.", true) +
                                               "<p><a href=\"/\">The overview</a></p>"));
}

WebAnswer AdminSite::signInForm(const WebRequest& request, const std::string& message, int status) {
  // The sign-in form's token, kept in a cookie of its own until a sign-in succeeds.
  std::string token = cookieValue(request.cookie, signInCookieName);
  WebAnswer answer;
  // A cookie that is missing or not 64 characters long is replaced with a fresh token and a new
  // cookie. A 64-character cookie is reused, so a form shown again still matches it.
  if (token.size() != 64) {
    token = randomToken();
    answer.headers.emplace_back("Set-Cookie", setCookieValue(signInCookieName, token, 0));
  }
  answer.status = status;
  answer.body = signInPage(token, message);
  return answer;
}

WebAnswer AdminSite::signIn(const WebRequest& request, const Fields& form) {
  const std::string name = fieldValue(form, "name");
  const std::string password = fieldValue(form, "password");
  // The name is cut to 64 bytes, the longest valid account name, and passed through visibleText
  // before it reaches the log.
  const std::string shownName = visibleText(name.substr(0, 64));
  // The attempt counts as failed from here until it succeeds.
  const auto wait = throttle_.attempt(name, request.peer, clocks_.steady());
  if (wait.count() > 0) {
    sharedLog.warn("Web administration: sign-in as %s from %s refused unheard: too many failures",
                   shownName.c_str(), request.peer.c_str());
    return signInForm(request,
                      "Too many failed sign-ins: try again in " + std::to_string(wait.count()) +
                          " seconds.",
                      429);
  }
  const std::optional<Account> account = accounts_.find(name);
  PasswordCheck check = PasswordCheck::differs;
  if (account) {
    check = checkPassword(password, account->passwordHash);
  } else {
    // An unknown name goes through spendCheckTime instead of a check. check stays differs, so it
    // fails exactly like a wrong password.
    spendCheckTime(password);
  }
  // busy answers 503 without logging or recording a failure.
  if (check == PasswordCheck::busy) {
    return signInForm(request, "The server is busy checking other sign-ins; try again.", 503);
  }
  if (check != PasswordCheck::matches) {
    sharedLog.warn("Web administration: failed sign-in as %s from %s", shownName.c_str(),
                   request.peer.c_str());
    // The failure is recorded under the name as typed, cut to 64 bytes, even when no such account
    // exists.
    operations_.record(AdministratorAction{name.substr(0, 64), request.peer, "sign-in-failed", ""});
    return signInForm(request, "The name or the password is not right.", 401);
  }
  // Only a match reaches this point, so account is set.
  throttle_.succeeded(name, request.peer);
  // The session keeps the account's name, role and stamp, and findCaller later compares the stamp
  // against the store.
  const Session session = sessions_.start(account->name, account->role, account->stamp(), clocks_.wall());
  sharedLog.info("Web administration: %s signed in from %s as %s", shownName.c_str(),
                 request.peer.c_str(), roleName(account->role));
  operations_.record(AdministratorAction{account->name, request.peer, "sign-in", roleName(account->role)});
  WebAnswer answer = redirect("/");
  answer.headers.emplace_back("Set-Cookie", setCookieValue(sessionCookieName, session.id, 0));
  // The sign-in cookie is overwritten empty with -1, the same form signOut uses for the session
  // cookie.
  answer.headers.emplace_back("Set-Cookie", setCookieValue(signInCookieName, "", -1));
  return answer;
}

WebAnswer AdminSite::signOut(const WebRequest& request, const Caller& caller) {
  // The session ends first, then the sign-out is logged and recorded, and the session cookie is
  // emptied.
  sessions_.end(caller.session.id);
  sharedLog.info("Web administration: %s signed out", caller.session.account.c_str());
  record(caller, request.peer, "sign-out", "");
  WebAnswer answer = redirect("/signin");
  answer.headers.emplace_back("Set-Cookie", setCookieValue(sessionCookieName, "", -1));
  return answer;
}

WebAnswer AdminSite::freeToken(const WebRequest& request, const Caller& caller) {
  const std::string token = fieldValue(request.query, "token");
  // Changes name the caller with "@peer" as well, unlike plain reads.
  const json answer = operations_.carryOut({{"command", "release"}, {"token", token}},
                                           "web:" + caller.session.account + "@" + request.peer);
  // The state is read after the release, so the page shows its effect.
  const json show = currentState(caller);
  if (!answer.value("ok", false)) {
    return page(400, leasesPage(caller.viewer, show, {}, errorOf(answer), true));
  }
  const std::int64_t released = answer.value("released", std::int64_t{0});
  // An ok answer that freed nothing shows an error notice with status 200 and records nothing.
  if (released == 0) {
    return page(200, leasesPage(caller.viewer, show, {}, "No lease of " + token + " was held.", true));
  }
  record(caller, request.peer, "release", token);
  // For example, 1 released gives "1 lease ended." and 3 gives "3 leases ended."
  return page(200, leasesPage(caller.viewer, show, {},
                              "Token " + token + " freed: " + std::to_string(released) +
                                  (released == 1 ? " lease" : " leases") + " ended.",
                              false));
}

WebAnswer AdminSite::changeSetting(const WebRequest& request, const Caller& caller) {
  const std::string setting = fieldValue(request.query, "setting");
  const std::string value = fieldValue(request.query, "value");
  std::string message;
  bool failed = true;
  // A setting outside isWebSetting is refused with 400 and never reaches the channel.
  if (!isWebSetting(setting)) {
    message = "This page changes the pool, the date and the application version only.";
  } else {
    const json answer = operations_.carryOut(
        {{"command", "set"}, {"setting", setting}, {"value", value}},
        "web:" + caller.session.account + "@" + request.peer);
    failed = !answer.value("ok", false);
    message = failed ? errorOf(answer) : answer.value("message", std::string());
    // "saved" defaults to true, so an answer without it counts as saved. false adds that the
    // change lasts only until the server stops.
    if (!failed && !answer.value("saved", true)) {
      message += " It could not be saved: it holds until the server stops.";
    }
    if (!failed) record(caller, request.peer, "set", setting + " " + value);
  }
  const json show = currentState(caller);
  return page(failed ? 400 : 200, settingsPage(caller.viewer, show, message, failed));
}

// `what` is the path after "/accounts/". add and role need a role that parses. An unknown `what`
// returns 404 before anything changes.
WebAnswer AdminSite::changeAccount(const WebRequest& request, const Caller& caller,
                                   const std::string& what) {
  const std::string name = fieldValue(request.query, "name");
  std::string error;
  bool changed = false;
  std::string done;
  Role role = Role::viewer;
  if (what == "add" || what == "role") {
    // A role that does not parse skips the store, so changed stays false and the page answers 400.
    if (!parseRole(fieldValue(request.query, "role"), role)) {
      error = "The role is viewer, operator or admin.";
    } else if (what == "add") {
      changed = accounts_.add(name, role, fieldValue(request.query, "password"), error);
      done = "Account " + name + " added as " + roleName(role) + ".";
    } else {
      changed = accounts_.setRole(name, role, error);
      done = "Account " + name + " is now " + roleName(role) + "; its sessions have ended.";
    }
  } else if (what == "password") {
    changed = accounts_.setPassword(name, fieldValue(request.query, "password"), error);
    done = "The password of " + name + " is changed; its sessions have ended.";
  } else if (what == "remove") {
    changed = accounts_.remove(name, error);
    done = "Account " + name + " removed; its sessions have ended.";
  } else {
    return page(404, plainPage("Not found", notice("There is no such page.", true)));
  }
  if (changed) {
    // The stamp check would end them at their next request; ending them now frees
    // their places at once.
    if (what != "add") sessions_.endAllOf(name);
    // Records "account-<what>" with the name, plus the role for add and role.
    record(caller, request.peer, "account-" + what,
           name + (what == "add" || what == "role" ? std::string(" ") + roleName(role) : ""));
    sharedLog.info("Web administration: %s changed the account %s (%s)",
                   caller.session.account.c_str(), visibleText(name).c_str(), what.c_str());
    // Changing or removing one's own account ended the caller's own session just above, so the
    // caller is sent to sign in again.
    if (name == caller.session.account && what != "add") return redirect("/signin");
  }
  std::vector<Account> accounts;
  std::string listError;
  // The list's own error is dropped; the page shows the change's message instead.
  accounts_.list(accounts, listError);
  // A change answers 200 with its message; a refusal answers 400 with the store's error.
  return page(changed ? 200 : 400,
              accountsPage(caller.viewer, accounts, changed ? done : error, !changed));
}

}  // namespace vorn::webadmin
