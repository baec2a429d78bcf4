// The site's rules, request by request, without a socket: a fake server behind it that
// records what it was asked to do, real accounts in a scratch folder, and clocks the
// test moves. What every case checks is both the answer and that a refused request
// changed nothing.
#include "webadmin/admin_site.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/support/scratch_folder.h"

namespace vorn::webadmin {
namespace {

using nlohmann::json;

// The Host every request names; the site is built with it among the listener's names, so the Host
// rule lets these requests through.
constexpr char host[] = "127.0.0.1:8443";
// The origin of `host` over HTTPS, which `post` sends unless a test passes another.
constexpr char ownOrigin[] = "https://127.0.0.1:8443";

// Guarded, as the site calls it from every request's thread.
class FakeServer final : public AdminOperations {
 public:
  // Answers "status" and "show" without recording them, and pushes every other command onto
  // `changes` before answering, so `changes` counts only the requests that would alter the server.
  json carryOut(const json& request, const std::string&) override {
    std::lock_guard<std::mutex> hold(mutex);
    const std::string command = request.value("command", "");
    if (command == "status") return {{"ok", true}, {"pool", 4}, {"inUse", 1}, {"lastSaved", nullptr}};
    if (command == "show") {
      return {{"ok", true},
              {"state",
               {{"pool", 4}, {"dateValue", 0}, {"requiredAppVersion", ""},
                {"leases", json::array({{{"token", "A1B2C3D4"}, {"login", "ann"}, {"computer", "PC7"},
                                         {"ip", "10.0.0.7"}, {"appVersion", "6.0"},
                                         {"issuedAt", 1797109200}, {"expiresAt", 1797110100}}})}}}};
    }
    changes.push_back(request);
    if (command == "release") return {{"ok", true}, {"released", 1}, {"saved", true}};
    if (command == "set") return {{"ok", true}, {"message", "Pool size set to 9."}, {"saved", true}};
    return {{"ok", false}, {"error", "unknown"}};
  }
  // Gives no usage overview for any argument.
  std::optional<report::UsageOverview> usage(std::int64_t) override { return std::nullopt; }
  // Keeps each action the site records, under the same mutex as `carryOut`, so a test can check
  // who did what and from where.
  void record(const AdministratorAction& action) override {
    std::lock_guard<std::mutex> hold(mutex);
    actions.push_back(action);
  }

  std::mutex mutex;
  std::vector<json> changes;
  std::vector<AdministratorAction> actions;
};

// What `signIn` hands back: the session cookie's name=value pair, and the anti-forgery token read
// from the overview page.
struct Client {
  std::string cookie;  // the session's cookie pair
  std::string csrf;
};

// Returns the first hidden csrf field's hex value in a page, or an empty string when there is
// none.
std::string csrfOf(const std::string& page) {
  std::smatch found;
  return std::regex_search(page, found, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\""))
             ? found[1].str()
             : "";
}

// Returns only the first header with exactly this name, and an empty string when there is none.
std::string header(const WebAnswer& answer, const std::string& name) {
  for (const auto& [key, value] : answer.headers) {
    if (key == name) return value;
  }
  return "";
}

class AdminSiteTest : public ::testing::Test {
 protected:
  // Makes one account per role, and clocks that read the fixture's `wall` and `steady` fields, so
  // a test moves time by changing those fields.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(accounts.add("vera", Role::viewer, "viewer password", error)) << error;
    ASSERT_TRUE(accounts.add("olga", Role::operator_, "operator password", error)) << error;
    ASSERT_TRUE(accounts.add("adam", Role::admin, "admin password", error)) << error;
    SiteClocks clocks;
    clocks.wall = [this] { return wall; };
    clocks.steady = [this] { return steady; };
    site = std::make_unique<AdminSite>(ListenerNames{{host, "localhost:8443"}}, accounts, server,
                                       clocks);
  }

  // Sends no Origin: none of the GET cases here needs one.
  WebAnswer get(const std::string& path, const std::string& cookie = "", Fields query = {}) {
    WebRequest request;
    request.method = "GET";
    request.path = path;
    request.query = std::move(query);
    request.host = host;
    request.cookie = cookie;
    request.peer = "10.0.0.9";
    return site->answer(request);
  }

  // Tests pass another origin, or an empty one, to try the Origin rule.
  WebAnswer post(const std::string& path, const std::string& body, const std::string& cookie,
                 const std::string& origin = ownOrigin) {
    WebRequest request;
    request.method = "POST";
    request.path = path;
    request.host = host;
    request.origin = origin;
    request.cookie = cookie;
    request.body = body;
    request.peer = "10.0.0.9";
    return site->answer(request);
  }

  // Keeps the form's cookie only up to the first ';', which drops its attributes. The fields are
  // sent unescaped, so callers write a space as '+' (as in "operator+password"), and a name or
  // password must hold no '&' or '='.
  WebAnswer trySignIn(const std::string& name, const std::string& password) {
    const WebAnswer form = get("/signin");
    std::string cookie = header(form, "Set-Cookie");
    cookie = cookie.substr(0, cookie.find(';'));
    return post("/signin", "csrf=" + csrfOf(form.body) + "&name=" + name + "&password=" + password,
                cookie);
  }

  // `rfind(..., 0) == 0` is a prefix test; it picks the session cookie out of the several
  // Set-Cookie headers a sign-in may send.
  Client signIn(const std::string& name, const std::string& password) {
    const WebAnswer answer = trySignIn(name, password);
    EXPECT_EQ(answer.status, 303) << answer.body;
    Client client;
    for (const auto& [key, value] : answer.headers) {
      if (key == "Set-Cookie" && value.rfind("__Host-vorn-session=", 0) == 0) {
        client.cookie = value.substr(0, value.find(';'));
      }
    }
    // The session's own token is taken from the overview page, for the posts that follow.
    client.csrf = csrfOf(get("/", client.cookie).body);
    return client;
  }

  ScratchFolder folder;
  AccountStore accounts{folder.path()};
  FakeServer server;
  // Starts at the same second as the fake lease's issuedAt.
  WallClock::time_point wall = WallClock::time_point(std::chrono::seconds(1797109200));
  SignInThrottle::Clock::time_point steady = SignInThrottle::Clock::now();
  std::unique_ptr<AdminSite> site;
};

// Each case lists which roles may do it, in the order viewer, operator, admin; every role tries
// every case.
TEST_F(AdminSiteTest, EachRoleMayDoItsActionsAndIsRefusedTheOthers) {
  struct Case {
    const char* name;
    const char* path;
    const char* body;  // the csrf field is added
    bool viewer, operator_, admin;
  } cases[] = {
      {"free a token", "/leases/free", "token=A1B2C3D4", false, true, true},
      {"change the pool", "/settings", "setting=pool&value=9", false, false, true},
      {"add an account", "/accounts/add", "name=newbie&role=viewer&password=long+enough", false, false, true},
  };
  // Each role signs in once, and its session serves all three cases.
  const std::pair<const char*, Client> clients[] = {
      {"viewer", signIn("vera", "viewer+password")},
      {"operator", signIn("olga", "operator+password")},
      {"admin", signIn("adam", "admin+password")},
  };
  for (const Case& c : cases) {
    const bool allowed[] = {c.viewer, c.operator_, c.admin};
    for (int i = 0; i < 3; ++i) {
      const auto& [role, client] = clients[i];
      // A request counts as changed when the fake server received a command or the account list
      // grew. Only the account case can grow the list; the other two reach the server.
      const std::size_t changesBefore = server.changes.size();
      std::vector<Account> before;
      std::string error;
      accounts.list(before, error);
      const WebAnswer answer =
          post(c.path, std::string(c.body) + "&csrf=" + client.csrf, client.cookie);
      std::vector<Account> after;
      accounts.list(after, error);
      const bool changed = server.changes.size() > changesBefore || after.size() > before.size();
      // A refusal must be exactly 403 and leave nothing changed. For example, the viewer freeing
      // A1B2C3D4 gets 403, and `changes` keeps its size.
      EXPECT_EQ(answer.status == 403, !allowed[i]) << c.name << " as " << role << ": " << answer.status;
      EXPECT_EQ(changed, allowed[i]) << c.name << " as " << role;
    }
  }
  // The pages of the settings and the accounts, too.
  EXPECT_EQ(get("/settings", clients[1].second.cookie).status, 403);
  EXPECT_EQ(get("/accounts", clients[1].second.cookie).status, 403);
  EXPECT_EQ(get("/accounts", clients[2].second.cookie).status, 200);
}

// Each case spoils exactly one part of an otherwise valid release: its Origin or its token. After
// all of them the server must have received nothing, and then the untouched request must succeed
// once and be recorded as olga's.
TEST_F(AdminSiteTest, AChangingRequestFromElsewhereIsRefusedAndChangesNothing) {
  const Client olga = signIn("olga", "operator+password");
  const std::string body = "token=A1B2C3D4&csrf=" + olga.csrf;
  struct Case {
    const char* name;
    std::string body;
    std::string origin;
  } cases[] = {
      {"another site", body, "https://localhost:8443"},
      {"the same host on another port", body, "https://127.0.0.1:9443"},
      {"plain HTTP", body, "http://127.0.0.1:8443"},
      {"no origin", body, ""},
      {"a null origin", body, "null"},
      {"no anti-forgery token", "token=A1B2C3D4", ownOrigin},
      {"another session's token", "token=A1B2C3D4&csrf=" + std::string(64, 'a'), ownOrigin},
  };
  for (const Case& c : cases) {
    // "another session's token" is 64 hex digits, well formed but not this session's.
    EXPECT_EQ(post("/leases/free", c.body, olga.cookie, c.origin).status, 403) << c.name;
  }
  EXPECT_TRUE(server.changes.empty());
  // An allowed action answers 200 with its page.
  EXPECT_EQ(post("/leases/free", body, olga.cookie).status, 200);
  ASSERT_EQ(server.changes.size(), 1u);
  ASSERT_FALSE(server.actions.empty());
  const AdministratorAction& action = server.actions.back();
  EXPECT_EQ(action.by, "olga");
  EXPECT_EQ(action.from, "10.0.0.9");
  EXPECT_EQ(action.action, "release");
  EXPECT_EQ(action.detail, "A1B2C3D4");
}

// The form's token is refused when it comes without its own form's cookie, or with a foreign
// Origin, or when it is missing; only all three together give 303.
TEST_F(AdminSiteTest, TheSignInItselfNeedsItsFormsTokenAndOrigin) {
  const WebAnswer form = get("/signin");
  std::string cookie = header(form, "Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  const std::string fields = "name=olga&password=operator+password";
  EXPECT_EQ(post("/signin", fields, cookie).status, 403);
  EXPECT_EQ(post("/signin", fields + "&csrf=" + csrfOf(form.body), "").status, 403);
  EXPECT_EQ(post("/signin", fields + "&csrf=" + csrfOf(form.body), cookie, "https://evil.example").status,
            403);
  EXPECT_EQ(post("/signin", fields + "&csrf=" + csrfOf(form.body), cookie).status, 303);
}

TEST_F(AdminSiteTest, EveryAnswerCarriesTheSecurityHeaders) {
  const Client vera = signIn("vera", "viewer+password");
  // Built by hand, because `get` always sets the fixture's host.
  WebRequest wrongHost;
  wrongHost.method = "GET";
  wrongHost.path = "/";
  wrongHost.host = "rebound.example:8443";
  const std::pair<const char*, WebAnswer> answers[] = {
      {"sign-in page", get("/signin")},
      {"overview", get("/", vera.cookie)},
      {"stylesheet", get("/static/admin.css")},
      {"missing page", get("/nowhere", vera.cookie)},
      {"refused action", post("/settings", "setting=pool&value=1&csrf=" + vera.csrf, vera.cookie)},
      {"wrong host", site->answer(wrongHost)},
  };
  for (const auto& [name, answer] : answers) {
    EXPECT_NE(header(answer, "Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos)
        << name;
    EXPECT_EQ(header(answer, "Cache-Control"), "no-store") << name;
    EXPECT_FALSE(header(answer, "Strict-Transport-Security").empty()) << name;
    EXPECT_EQ(header(answer, "X-Frame-Options"), "DENY") << name;
  }
  // `answers[5]` is the wrong-host request.
  EXPECT_EQ(answers[5].second.status, 421);
}

// A refresh (refresh=1) keeps the session only while it is under the idle limit. At 20 minutes it
// still answers 200 but does not reset the limit, so at 31 minutes since the sign-in the answer is
// 303 to the sign-in page.
TEST_F(AdminSiteTest, ASessionEndsWhenIdleButNotForTheOverviewsOwnRefresh) {
  const Client olga = signIn("olga", "operator+password");
  wall += std::chrono::minutes(20);
  EXPECT_EQ(get("/", olga.cookie, {{"refresh", "1"}}).status, 200);
  wall += std::chrono::minutes(11);  // 31 minutes since the last activity
  EXPECT_EQ(get("/", olga.cookie, {{"refresh", "1"}}).status, 303);

  const Client again = signIn("olga", "operator+password");
  EXPECT_NE(again.cookie, olga.cookie) << "a sign-in must make a new session id";
  // A GET of /leases is activity, so a 29-minute gap never hits the idle limit. The 16th request
  // comes at 464 minutes and answers 200; the 17th comes at 493 minutes, past 480, and answers
  // 303. This bounds the lifetime between those two numbers.
  for (int i = 0; i < 17; ++i) {  // active every 29 minutes, past 8 hours
    wall += std::chrono::minutes(29);
    const int expected = i < 16 ? 200 : 303;
    EXPECT_EQ(get("/leases", again.cookie).status, expected) << "after " << (i + 1) * 29 << " minutes";
  }
}

// After each change the account signs in again, since the change ended its earlier session; the
// new password is sent as "a+new+password".
TEST_F(AdminSiteTest, ASessionEndsWhenItsAccountChangesAndAtSignOut) {
  std::string error;
  const Client first = signIn("olga", "operator+password");
  ASSERT_TRUE(accounts.setRole("olga", Role::viewer, error)) << error;
  EXPECT_EQ(get("/leases", first.cookie).status, 303) << "role changed";

  const Client second = signIn("olga", "operator+password");
  ASSERT_TRUE(accounts.setPassword("olga", "a new password", error)) << error;
  EXPECT_EQ(get("/leases", second.cookie).status, 303) << "password changed";

  const Client third = signIn("olga", "a+new+password");
  ASSERT_TRUE(accounts.remove("olga", error)) << error;
  EXPECT_EQ(get("/leases", third.cookie).status, 303) << "account removed";

  const Client adam = signIn("adam", "admin+password");
  EXPECT_EQ(post("/signout", "csrf=" + adam.csrf, adam.cookie).status, 303);
  EXPECT_EQ(get("/leases", adam.cookie).status, 303) << "signed out";
}

// Each wrong password is 401 until `freeFailures` is reached; the next attempt is 429 even with
// the right password, and it succeeds once `steady` passes `firstWait`.
TEST_F(AdminSiteTest, FailedSignInsSlowDownAndAreRecorded) {
  for (int i = 0; i < freeFailures; ++i) {
    EXPECT_EQ(trySignIn("olga", "wrong").status, 401);
  }
  EXPECT_EQ(trySignIn("olga", "operator+password").status, 429)
      << "the right password is not even checked while the account waits";
  steady += firstWait;
  EXPECT_EQ(trySignIn("olga", "operator+password").status, 303);
  std::size_t failures = 0;
  for (const AdministratorAction& action : server.actions) {
    failures += action.action == "sign-in-failed" && action.by == "olga";
  }
  // Neither the 429 attempt nor the successful one is recorded as "sign-in-failed".
  EXPECT_EQ(failures, static_cast<std::size_t>(freeFailures));
  // An account that does not exist fails the same way.
  EXPECT_EQ(trySignIn("nobody", "whatever").status, 401);
}

// The forms are all fetched first, one after another, so only the posts run at once. With
// freeFailures at 5, for example, 10 posts must give exactly five 401s and five 429s.
TEST_F(AdminSiteTest, SignInsMadeAtOnceAreCountedBeforeTheirChecksEnd) {
  // Each check takes about a tenth of a second, so all of these are under way together:
  // only the free failures may be heard, however they overlap.
  constexpr int attempts = 2 * freeFailures;
  std::vector<std::pair<std::string, std::string>> forms;  // the cookie pair, the token
  for (int i = 0; i < attempts; ++i) {
    const WebAnswer form = get("/signin");
    const std::string cookie = header(form, "Set-Cookie");
    forms.emplace_back(cookie.substr(0, cookie.find(';')), csrfOf(form.body));
  }
  std::vector<int> statuses(attempts);
  std::vector<std::thread> threads;
  for (int i = 0; i < attempts; ++i) {
    // Each thread writes only its own slot of `statuses`, so the threads share nothing but the
    // site.
    threads.emplace_back([&, i] {
      statuses[i] = post("/signin", "csrf=" + forms[i].second + "&name=olga&password=wrong+guess",
                         forms[i].first)
                        .status;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), freeFailures);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), attempts - freeFailures);
}

}  // namespace
}  // namespace vorn::webadmin
