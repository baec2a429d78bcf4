// The web administration through the real programs: the built server on a temporary
// state directory with the listener switched on, an account made in its accounts file,
// HTTPS from libcurl trusting the certificate the server made, and token clients over
// HTTP. Signs in, sees a client's lease, frees it and sees the next grant get it, is
// refused what a page from elsewhere asks, and finds the action in `vornctl report`;
// over the server's own state and over a pool shared in etcd.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "app/fixed_texts.h"
#include "tests/support/etcd_cluster.h"
#include "tests/support/free_port.h"
#include "tests/support/https_client.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/spawned_program.h"
#include "tests/support/temp_state.h"
#include "tools/client/vorn_client.h"
#include "webadmin/account_store.h"
#include "webadmin/sign_in_throttle.h"

namespace {

using namespace std::chrono_literals;
using vorn::client::Outcome;
using Arguments = std::vector<std::string>;

constexpr auto patience = 30s;

ProgramRun vornctl(const Arguments& arguments) {
  return runToEnd(SpawnedProgram::Launch(VORNCTL_PATH, arguments), patience);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The anti-forgery token of the first form of `page`.
std::string csrfOf(const std::string& page) {
  std::smatch found;
  return std::regex_search(page, found, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\""))
             ? found[1].str()
             : "";
}

// "name=value" of a Set-Cookie header's value.
std::string cookiePair(const std::string& setCookie) { return setCookie.substr(0, setCookie.find(';')); }

class AdminWebLive : public ::testing::Test {
 protected:
  void SetUp() override {
    port = freePort();
    webPort = freePort();
    ASSERT_GT(port, 0);
    ASSERT_GT(webPort, 0);
    ASSERT_TRUE(directory.storeServingState(port, 1));
    ASSERT_EQ(vornctl({"set", "admin-web", "127.0.0.1:" + std::to_string(webPort)}).exitCode, 0);
    std::string error;
    vorn::webadmin::AccountStore accounts(directory.path());
    ASSERT_TRUE(accounts.add("olga", vorn::webadmin::Role::operator_, "operator password", error))
        << error;
    ASSERT_NO_FATAL_FAILURE(beforeStart());
    server = std::make_unique<SpawnedProgram>(SpawnedProgram::Launch(VORN_SERVER_PATH));
    ASSERT_TRUE(server->started());
    ASSERT_TRUE(server->readUntil("Web administration at", patience)) << server->output();
    ASSERT_TRUE(server->readUntil(commandsHeaderText, patience)) << server->output();
    // The certificate the server made, for curl to trust: the stored record holds its
    // key first, then the certificate.
    const std::string identity = readFile(directory.path() + "/vorn_token_server.admin-web.pem");
    const std::size_t certificate = identity.find("-----BEGIN CERTIFICATE-----");
    ASSERT_NE(certificate, std::string::npos);
    caFile = files.path() + "/ca.pem";
    std::ofstream(caFile) << identity.substr(certificate);
  }

  void TearDown() override {
    if (!server) return;
    server->sendSignal(SIGTERM);
    EXPECT_EQ(server->waitForExit(patience), 0) << server->output();
  }

  // Where the pool is kept: the server's own state, unless a test says otherwise.
  virtual void beforeStart() {}

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(webPort); }

  HttpsAnswer get(const std::string& path, const std::string& cookie = "") {
    HttpsRequest request;
    request.url = origin() + path;
    request.caFile = caFile;
    if (!cookie.empty()) request.headers.push_back("Cookie: " + cookie);
    return httpsExchange(request);
  }

  HttpsAnswer post(const std::string& path, const std::string& body, const std::string& cookie,
                   const std::string& fromOrigin) {
    HttpsRequest request;
    request.url = origin() + path;
    request.method = "POST";
    request.body = body;
    request.caFile = caFile;
    request.headers = {"Cookie: " + cookie, "Content-Type: application/x-www-form-urlencoded"};
    if (!fromOrigin.empty()) request.headers.push_back("Origin: " + fromOrigin);
    return httpsExchange(request);
  }

  // Signs in as `name`; returns the session's cookie pair.
  std::string signIn(const std::string& name, const std::string& password) {
    const HttpsAnswer form = get("/signin");
    EXPECT_EQ(form.status, 200) << form.error;
    const std::string signInCookie = cookiePair(form.header("set-cookie"));
    const HttpsAnswer signedIn =
        post("/signin", formBody({{"csrf", csrfOf(form.body)}, {"name", name}, {"password", password}}),
             signInCookie, origin());
    EXPECT_EQ(signedIn.status, 303) << signedIn.body;
    for (const std::string& setCookie : signedIn.headersNamed("set-cookie")) {
      if (setCookie.rfind("__Host-vorn-session=", 0) == 0) return cookiePair(setCookie);
    }
    ADD_FAILURE() << "no session cookie";
    return "";
  }

  Outcome acquire(const std::string& tokenId, const std::string& login) {
    vorn::client::Server where;
    where.url = "http://127.0.0.1:" + std::to_string(port);
    vorn::client::GrantRequest request;
    request.tokenId = tokenId;
    request.login = login;
    request.computer = "PC7";
    request.appVersion = "6.0";
    return vorn::client::acquire(where, request).outcome;
  }

  TempStateDirectory directory;
  ScratchFolder files;
  int port = 0;
  int webPort = 0;
  std::string caFile;
  std::unique_ptr<SpawnedProgram> server;
};

// The same pages over the server's own state and over a pool shared in etcd, whose
// leases the page frees through the pool as vornctl does.
class AdminWebStores : public AdminWebLive, public ::testing::WithParamInterface<bool> {
 protected:
  void beforeStart() override {
    if (!GetParam()) return;
    etcd = std::make_unique<EtcdCluster>(1);
    ASSERT_EQ(vornctl({"set", "store", "etcd", etcd->endpointsText(), "--pool", "web"}).exitCode, 0);
    const ProgramRun moved = vornctl({"migrate"});
    ASSERT_EQ(moved.exitCode, 0) << moved.output;
  }
  std::unique_ptr<EtcdCluster> etcd;
};

INSTANTIATE_TEST_SUITE_P(Store, AdminWebStores, ::testing::Values(false, true),
                         [](const auto& store) { return store.param ? "SharedPool" : "OwnState"; });

TEST_P(AdminWebStores, AnOperatorFreesALeaseAndTheNextGrantGetsIt) {
  ASSERT_EQ(acquire("A1B2C3D4", "ann"), Outcome::ok);
  ASSERT_EQ(acquire("B2C3D4E5", "bob"), Outcome::noTokenFree);
  const std::string session = signIn("olga", "operator password");

  const HttpsAnswer leases = get("/leases", session);
  EXPECT_EQ(leases.status, 200);
  EXPECT_TRUE(contains(leases.body, "A1B2C3D4")) << leases.body;
  EXPECT_TRUE(contains(leases.header("content-security-policy"), "frame-ancestors 'none'"));
  EXPECT_EQ(leases.header("cache-control"), "no-store");
  EXPECT_TRUE(contains(leases.header("strict-transport-security"), "max-age="));

  const HttpsAnswer confirm = get("/leases/free?token=A1B2C3D4", session);
  ASSERT_EQ(confirm.status, 200);
  const std::string csrf = csrfOf(confirm.body);
  ASSERT_FALSE(csrf.empty()) << confirm.body;

  // Refused, and nothing freed: from another site, from this host on another port, with
  // no Origin, and without the session's token.
  struct Refused {
    const char* name;
    std::string body;
    std::string origin;
  } refused[] = {
      {"another site's origin", formBody({{"csrf", csrf}, {"token", "A1B2C3D4"}}),
       "https://localhost:" + std::to_string(webPort)},
      {"another port's origin", formBody({{"csrf", csrf}, {"token", "A1B2C3D4"}}),
       "https://127.0.0.1:" + std::to_string(webPort + 1)},
      {"no origin", formBody({{"csrf", csrf}, {"token", "A1B2C3D4"}}), ""},
      {"no anti-forgery token", formBody({{"token", "A1B2C3D4"}}), origin()},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(post("/leases/free", r.body, session, r.origin).status, 403) << r.name;
  }
  EXPECT_EQ(acquire("B2C3D4E5", "bob"), Outcome::noTokenFree) << "a refused request freed the token";

  const HttpsAnswer freed =
      post("/leases/free", formBody({{"csrf", csrf}, {"token", "A1B2C3D4"}}), session, origin());
  EXPECT_EQ(freed.status, 200);
  EXPECT_TRUE(contains(freed.body, "Token A1B2C3D4 freed")) << freed.body;
  EXPECT_EQ(acquire("B2C3D4E5", "bob"), Outcome::ok);

  // The action is in the usage log, and so in the report, once the server has stopped
  // (and written its last lines).
  server->sendSignal(SIGTERM);
  ASSERT_EQ(server->waitForExit(patience), 0) << server->output();
  server.reset();
  const ProgramRun report = vornctl({"report"});
  EXPECT_EQ(report.exitCode, 0) << report.output;
  EXPECT_TRUE(contains(report.output, "Administrator actions")) << report.output;
  EXPECT_TRUE(std::regex_search(report.output, std::regex("olga +127\\.0\\.0\\.1 +release +A1B2C3D4")))
      << report.output;
}

TEST_F(AdminWebLive, ANameThatIsNotTheListenersGetsNothing) {
  // A name an attacker points at the listener's address (DNS rebinding): the connection
  // and the certificate are the listener's, the Host header is not.
  HttpsRequest request;
  request.url = origin() + "/signin";
  request.caFile = caFile;
  request.headers.push_back("Host: rebound.example:" + std::to_string(webPort));
  const HttpsAnswer answer = httpsExchange(request);
  EXPECT_EQ(answer.status, 421) << answer.error << answer.body;
  EXPECT_FALSE(contains(answer.body, "password"));
}

TEST_F(AdminWebLive, TheSessionCookieIsSecureHttpOnlyAndStrict) {
  const HttpsAnswer form = get("/signin");
  const std::string signInCookie = cookiePair(form.header("set-cookie"));
  const HttpsAnswer signedIn = post(
      "/signin",
      formBody({{"csrf", csrfOf(form.body)}, {"name", "olga"}, {"password", "operator password"}}),
      signInCookie, origin());
  ASSERT_EQ(signedIn.status, 303);
  bool found = false;
  for (const std::string& setCookie : signedIn.headersNamed("set-cookie")) {
    if (setCookie.rfind("__Host-vorn-session=", 0) != 0) continue;
    found = true;
    for (const char* attribute : {"Secure", "HttpOnly", "SameSite=Strict", "Path=/"}) {
      EXPECT_TRUE(contains(setCookie, attribute)) << setCookie;
    }
  }
  EXPECT_TRUE(found);
  // A wrong password: no session, and the failure is logged.
  const HttpsAnswer failed = post(
      "/signin", formBody({{"csrf", csrfOf(form.body)}, {"name", "olga"}, {"password", "wrong"}}),
      signInCookie, origin());
  EXPECT_EQ(failed.status, 401);
  EXPECT_TRUE(server->readUntil("failed sign-in as olga", patience)) << server->output();
}

TEST_F(AdminWebLive, SignInsSentAtOnceAreThrottledAlike) {
  // Each is checked for about a tenth of a second, on the listener's threads at once:
  // still only the free failures are heard.
  constexpr int attempts = 6;
  std::vector<std::pair<std::string, std::string>> forms;  // the cookie pair, the token
  for (int i = 0; i < attempts; ++i) {
    const HttpsAnswer form = get("/signin");
    ASSERT_EQ(form.status, 200) << form.error;
    forms.emplace_back(cookiePair(form.header("set-cookie")), csrfOf(form.body));
  }
  std::vector<long> statuses(attempts);
  std::vector<std::thread> threads;
  for (int i = 0; i < attempts; ++i) {
    threads.emplace_back([&, i] {
      statuses[i] = post("/signin",
                         formBody({{"csrf", forms[i].second}, {"name", "olga"}, {"password", "wrong"}}),
                         forms[i].first, origin())
                        .status;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401L), vorn::webadmin::freeFailures);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429L),
            attempts - vorn::webadmin::freeFailures);
}

}  // namespace
