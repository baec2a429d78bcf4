// Fuzzes the web administration's site as the listener drives it: one whole request,
// its members all from the input, answered by AdminSite::answer with a fake server
// behind it and real accounts in a scratch folder. Beyond not crashing, every answer
// must keep the site's promises (admin_site.h):
//   - it carries every security header;
//   - a Host that is none of the listener's names gets 421, and one that is gets
//     anything else;
//   - a POST whose Origin is not the listener's own origin for that Host is 403 or 421
//     and changes nothing: no change asked of the server, no action recorded, the
//     accounts file as it was, the session still open;
//   - without a valid session, the answer is the sign-in page, the stylesheet, a
//     refusal, or a redirect to the sign-in page (or to the overview, with a new
//     session, after a sign-in);
//   - a viewer changes nothing, an operator frees tokens and nothing else.
//
// Input: a first byte of flags, then lines: method, path, query ("a=1&b=2", split
// as it stands), Host, Origin, Cookie, peer; the rest is the body. The flags:
//   bits 0-1  the account signed in before the request: none, viewer, operator, admin
//   bit 2     the Cookie header starts with that session's cookie
//   bit 3     the body ends with "&csrf=" and that session's anti-forgery token
//   bit 4     the server refuses every change
// Each input gets a fresh site (sessions, throttle) and the accounts as at the start,
// so that one input always takes one path. The accounts' hashes are argon2id with
// libsodium's least limits, which the site accepts (it refuses only hashes above its
// own): a sign-in to them costs microseconds, so that one can precede every input. A
// sign-in to a name no account has still costs the full check (about 0.1 s).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <sodium.h>

#include "fuzz/fuzz_support.h"
#include "platform/private_file.h"
#include "tests/support/scratch_folder.h"
#include "webadmin/account_store.h"
#include "webadmin/admin_site.h"

namespace {

using nlohmann::json;
using namespace vorn::webadmin;

const char accountPassword[] = "fuzzing password";
const char signInToken[] = "5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e";
const char ownPeer[] = "192.0.2.1";

const ListenerNames listenerNames{
    {"127.0.0.1:8443", "localhost:8443", "[::1]:8443", "admin.example.com:443"}};

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Which of the listener's names a Host spells (its index in listenerNames), ASCII case
// aside; nothing when it spells none.
std::optional<int> listenerNameOf(const std::string& host) {
  static const std::map<std::string, int> spellings = {
      {"127.0.0.1:8443", 0}, {"localhost:8443", 1}, {"[::1]:8443", 2},
      {"admin.example.com:443", 3}, {"admin.example.com", 3}};
  const auto found = spellings.find(lowered(host));
  if (found == spellings.end()) return std::nullopt;
  return found->second;
}

bool isOwnOrigin(const std::string& origin, const std::string& host) {
  const std::string scheme = "https://";
  const std::optional<int> hostName = listenerNameOf(host);
  return hostName && lowered(origin.substr(0, scheme.size())) == scheme &&
         listenerNameOf(origin.substr(scheme.size())) == hostName;
}

// The server behind the site: a few leases, and every change asked recorded.
class FakeServer final : public AdminOperations {
 public:
  json carryOut(const json& request, const std::string&) override {
    const std::string command = request.value("command", "");
    if (command == "status") return {{"ok", true}, {"pool", 4}, {"inUse", 2}, {"lastSaved", nullptr}};
    if (command == "show") {
      return {{"ok", true},
              {"state",
               {{"pool", 4}, {"dateValue", 0}, {"requiredAppVersion", "6.0"},
                {"leases", json::array({{{"token", "A1B2C3D4"}, {"login", "ann"}, {"computer", "PC7"},
                                         {"ip", "10.0.0.7"}, {"appVersion", "6.0"},
                                         {"issuedAt", 1797109200}, {"expiresAt", 1797110100}},
                                        {{"token", "E5F6A7B8"}, {"login", "bob"}, {"computer", "PC9"},
                                         {"ip", "10.0.0.9"}, {"appVersion", "6.0"},
                                         {"issuedAt", 1797109300}, {"expiresAt", 1797110200}}})}}}};
    }
    changes.push_back(request);
    if (refusesChanges) return {{"ok", false}, {"error", "refused"}};
    if (command == "release") {
      const std::string token = request.value("token", "");
      return {{"ok", true}, {"released", token == "A1B2C3D4" || token == "E5F6A7B8" ? 1 : 0}};
    }
    if (command == "set") return {{"ok", true}, {"message", "Changed."}, {"saved", false}};
    return {{"ok", false}, {"error", "unknown"}};
  }
  std::optional<vorn::report::UsageOverview> usage(std::int64_t) override { return std::nullopt; }
  void record(const vorn::AdministratorAction& action) override { actions.push_back(action); }

  bool refusesChanges = false;
  std::vector<json> changes;
  std::vector<vorn::AdministratorAction> actions;
};

// The accounts file as the target made it, in its scratch folder.
struct Accounts {
  Accounts() {
    if (sodium_init() < 0) fuzzing::fail("libsodium cannot start", "");
    std::string text = "# accounts of the fuzz target\n";
    for (const char* line : {"vera viewer ", "olga operator ", "adam admin "}) {
      char hash[crypto_pwhash_STRBYTES];
      if (crypto_pwhash_str(hash, accountPassword, sizeof accountPassword - 1,
                            crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN) != 0) {
        fuzzing::fail("cannot hash the accounts' password", "");
      }
      text += std::string(line) + hash + "\n";
    }
    original = text;
    restore();
    std::vector<Account> listed;
    std::string error;
    if (!store.list(listed, error) || listed.size() != 3) {
      fuzzing::fail("the accounts file made here is not read", error);
    }
  }
  std::string current() const {
    std::string text, error;
    platform::readPrivateFile(folder.path(), accountsFileName, text, error);
    return text;
  }
  void restore() {
    std::string error;
    if (!platform::replacePrivateFile(folder.path(), accountsFileName, original, error)) {
      fuzzing::fail("cannot write the accounts file", error);
    }
  }

  ScratchFolder folder;
  AccountStore store{folder.path()};
  std::string original;
};

struct SignedIn {
  std::string cookie;  // "__Host-vorn-session=ID"
  std::string csrf;
};

std::string headerOf(const WebAnswer& answer, const std::string& name) {
  for (const auto& [key, value] : answer.headers) {
    if (key == name) return value;
  }
  return "";
}

bool setsSessionCookie(const WebAnswer& answer) {
  for (const auto& [key, value] : answer.headers) {
    if (key == "Set-Cookie" && value.rfind(std::string(sessionCookieName) + "=", 0) == 0 &&
        value.find("Max-Age=0") == std::string::npos) {
      return true;
    }
  }
  return false;
}

WebRequest ownRequest(const char* method, const char* path, const std::string& cookie,
                      const std::string& body) {
  WebRequest request;
  request.method = method;
  request.path = path;
  request.host = listenerNames.hostsWithPort[0];
  request.origin = "https://" + request.host;
  request.cookie = cookie;
  request.body = body;
  request.peer = ownPeer;
  return request;
}

// Signs `account` in through the site, as a browser would, and reads the session's
// token off a page.
SignedIn signIn(AdminSite& site, const std::string& account) {
  const WebAnswer signedIn = site.answer(
      ownRequest("POST", "/signin", std::string(signInCookieName) + "=" + signInToken,
                 "csrf=" + std::string(signInToken) + "&name=" + account +
                     "&password=fuzzing+password"));
  SignedIn session;
  for (const auto& [key, value] : signedIn.headers) {
    if (key == "Set-Cookie" && value.rfind(sessionCookieName, 0) == 0) {
      session.cookie = value.substr(0, value.find(';'));
    }
  }
  const WebAnswer page = site.answer(ownRequest("GET", "/leases", session.cookie, ""));
  static const std::regex csrfField("name=\"csrf\" value=\"([0-9a-f]{64})\"");
  std::smatch found;
  if (session.cookie.empty() || !std::regex_search(page.body, found, csrfField)) {
    fuzzing::fail("the target's own sign-in failed", account + ": " + signedIn.body);
  }
  session.csrf = found[1].str();
  return session;
}

bool sessionStillOpen(AdminSite& site, const SignedIn& session) {
  return site.answer(ownRequest("GET", "/leases", session.cookie, "")).status == 200;
}

// Splits off the text up to the next '\n' (or to the end).
std::string nextLine(const std::string& input, std::size_t& at) {
  const std::size_t end = std::min(input.find('\n', at), input.size());
  std::string line = input.substr(at, end - at);
  at = std::min(end + 1, input.size());
  return line;
}

Fields queryFields(const std::string& query) {
  Fields fields;
  std::size_t at = 0;
  while (at < query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string field = query.substr(at, end - at);
    const std::size_t equals = field.find('=');
    fields.emplace_back(field.substr(0, equals),
                        equals == std::string::npos ? "" : field.substr(equals + 1));
    at = end + 1;
  }
  return fields;
}

std::string describe(const WebRequest& request, const WebAnswer& answer) {
  std::string text = request.method + " " + request.path + "\nHost: " + request.host +
                     "\nOrigin: " + request.origin + "\nCookie: " + request.cookie +
                     "\nbody: " + request.body + "\n-> " + std::to_string(answer.status) + " " +
                     headerOf(answer, "Location") + "\n";
  return text + answer.body.substr(0, 2000);
}

void checkSecurityHeaders(const WebRequest& request, const WebAnswer& answer) {
  for (const auto& header : securityHeaders()) {
    bool present = false;
    for (const auto& sent : answer.headers) present = present || sent == header;
    if (!present) fuzzing::fail(("answer without " + header.first).c_str(), describe(request, answer));
  }
}

// A page for signed-in accounts: the navigation and the sign-out form of the frame.
bool isSignedInPage(const WebAnswer& answer) {
  return answer.body.find("<nav>") != std::string::npos ||
         answer.body.find("action=\"/signout\"") != std::string::npos;
}

void checkWithoutSession(const WebRequest& request, const WebAnswer& answer) {
  const bool signInPage = answer.body.find("id=\"signin\"") != std::string::npos;
  const bool stylesheet = answer.contentType.rfind("text/css", 0) == 0;
  const std::string location = headerOf(answer, "Location");
  bool allowed = !isSignedInPage(answer);
  if (answer.status == 303) {
    allowed = allowed && (location == "/signin" || (location == "/" && setsSessionCookie(answer)));
  } else if (answer.status < 400) {
    allowed = allowed && answer.status == 200 && (signInPage || stylesheet);
  }
  if (!allowed) fuzzing::fail("a page shown without a session", describe(request, answer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  fuzzing::prepareProcess();
  static Accounts accounts;
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const unsigned flags = bytes[0];
  const int role = flags & 3;  // 0 none, else the Role's rank
  const bool sendsSession = (flags & 4) != 0;
  const bool sendsToken = (flags & 8) != 0;

  FakeServer server;
  server.refusesChanges = (flags & 16) != 0;
  SiteClocks clocks;
  clocks.wall = [] { return WallClock::time_point(std::chrono::seconds(fuzzing::fixedNow)); };
  clocks.steady = [] { return SignInThrottle::Clock::time_point(std::chrono::hours(1000)); };
  AdminSite site(listenerNames, accounts.store, server, clocks);

  std::optional<SignedIn> session;
  if (role != 0) session = signIn(site, role == 1 ? "vera" : role == 2 ? "olga" : "adam");

  WebRequest request;
  std::size_t at = 0;
  request.method = nextLine(input, at);
  request.path = nextLine(input, at);
  request.query = queryFields(nextLine(input, at));
  request.host = nextLine(input, at);
  request.origin = nextLine(input, at);
  request.cookie = nextLine(input, at);
  request.peer = nextLine(input, at);
  request.body = input.substr(at);
  if (session && sendsSession) request.cookie = session->cookie + "; " + request.cookie;
  if (session && sendsToken) request.body += "&csrf=" + session->csrf;
  server.changes.clear();
  server.actions.clear();

  const WebAnswer answer = site.answer(request);
  checkSecurityHeaders(request, answer);

  const bool namesListener = listenerNameOf(request.host).has_value();
  if (namesListener == (answer.status == 421)) {
    fuzzing::fail(namesListener ? "421 for one of the listener's names"
                                : "a Host not the listener's answered",
                  describe(request, answer));
  }

  const bool accountsChanged = accounts.current() != accounts.original;
  // Signing in and out is no change of the server's.
  const bool changed = !server.changes.empty() || accountsChanged ||
                       std::any_of(server.actions.begin(), server.actions.end(),
                                   [](const vorn::AdministratorAction& action) {
                                     return action.action != "sign-in" &&
                                            action.action != "sign-in-failed" &&
                                            action.action != "sign-out";
                                   });
  if (request.method == "POST" && !isOwnOrigin(request.origin, request.host)) {
    if ((answer.status != 403 && answer.status != 421) || changed || !server.actions.empty()) {
      fuzzing::fail("a POST from elsewhere was carried out", describe(request, answer));
    }
    if (session && !sessionStillOpen(site, *session)) {
      fuzzing::fail("a POST from elsewhere ended the session", describe(request, answer));
    }
  }
  if (!(session && sendsSession)) checkWithoutSession(request, answer);

  if (role == 1 && changed) fuzzing::fail("a viewer changed something", describe(request, answer));
  if (role == 2 && (accountsChanged || std::any_of(server.changes.begin(), server.changes.end(),
                                                   [](const json& change) {
                                                     return change.value("command", "") != "release";
                                                   }))) {
    fuzzing::fail("an operator changed more than leases", describe(request, answer));
  }
  if (accountsChanged) accounts.restore();
  return 0;
}
