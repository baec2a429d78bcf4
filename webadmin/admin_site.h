// The web administration's site: every request the listener receives, after TLS, is
// answered here. It applies the rules before any page or action sees a request:
//   - the Host header must name the listener, or the request gets 421;
//   - a page needs a session (else the sign-in page); a session ends after its
//     lifetime, its idle limit (the overview's own refresh is not activity), at sign-out,
//     and when its account's password or role changes or the account goes;
//   - every POST, the sign-in included, needs the listener's own Origin and the
//     anti-forgery token of its session (or of the sign-in form), or gets 403 and
//     changes nothing;
//   - an action above the account's role gets 403;
//   - failed sign-ins slow down per account and per address (sign_in_throttle.h), and
//     every sign-in, failed or not, goes to the server's log and the usage log;
// and then serves:
//   GET  /signin, POST /signin, POST /signout
//   GET  /                      the overview (overview_page.h)
//   GET  /leases, GET /leases/free?token=T (to confirm), POST /leases/free (operators)
//   GET  /settings, POST /settings (admins)
//   GET  /accounts, POST /accounts/add|role|password|remove (admins)
//   GET  /static/admin.css
// Every action goes to the usage log as who did what. Every answer carries the security
// headers (request_checks.h). An action answers with its page and the outcome above it;
// the sign-in and sign-out answer 303 to the page to see next.
//
// Threads: any number of requests at once; the parts guard themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "webadmin/account_store.h"
#include "webadmin/admin_operations.h"
#include "webadmin/request_checks.h"
#include "webadmin/session_table.h"
#include "webadmin/sign_in_throttle.h"
#include "webadmin/web_exchange.h"

namespace vorn::webadmin {

// The clocks the rules read, replaceable in tests.
struct SiteClocks {
  std::function<WallClock::time_point()> wall = [] { return WallClock::now(); };
  std::function<SignInThrottle::Clock::time_point()> steady = [] {
    return SignInThrottle::Clock::now();
  };
};

class AdminSite {
 public:
  // `accounts` and `operations` must outlive the site.
  AdminSite(ListenerNames names, AccountStore& accounts, AdminOperations& operations,
            SiteClocks clocks = SiteClocks());

  WebAnswer answer(const WebRequest& request);

 private:
  struct Caller;  // the signed-in session behind a request, as found

  WebAnswer route(const WebRequest& request);
  WebAnswer signInForm(const WebRequest& request, const std::string& message, int status);
  WebAnswer signIn(const WebRequest& request, const Fields& form);
  WebAnswer signOut(const WebRequest& request, const Caller& caller);
  WebAnswer freeToken(const WebRequest& request, const Caller& caller);
  WebAnswer changeSetting(const WebRequest& request, const Caller& caller);
  WebAnswer changeAccount(const WebRequest& request, const Caller& caller, const std::string& what);
  // The session of the request's cookie whose account still has its stamp; false when
  // there is none (a session whose account changed is ended here).
  bool findCaller(const WebRequest& request, bool isActivity, Caller& caller);
  // The server's state and leases (the channel's "show").
  nlohmann::json currentState(const Caller& caller);
  void record(const Caller& caller, const std::string& peer, const std::string& action,
              const std::string& detail);

  const ListenerNames names_;
  AccountStore& accounts_;
  AdminOperations& operations_;
  const SiteClocks clocks_;
  SessionTable sessions_;
  SignInThrottle throttle_;
};

}  // namespace vorn::webadmin
