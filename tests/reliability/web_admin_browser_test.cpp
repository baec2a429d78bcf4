// The web administration in a real browser: headless Chromium driven through WebDriver
// (Debian's chromedriver with python3-selenium: web_admin_browser.py), trusting the
// test's own certificate authority, which it finds in its trust store, rather than
// ignoring certificate errors. The server runs from a prepared state with the listener
// on, a certificate that authority issued for 127.0.0.1 and localhost, one token in the
// pool and three accounts, one of each role, made with `vornctl admin-user`. The script
// signs in with each role, frees a token and sees the next grant get it, is refused
// what a role may not do, a request without its anti-forgery token, one from another
// site (localhost against 127.0.0.1) and one from this host on another port, and a page
// in a frame, and signs out; its screenshots stay in tests/reliability/web-admin/.
// Afterwards the usage report must name the operator's action.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "tests/reliability/server_process.h"
#include "tests/reliability/test_support.h"
#include "tests/support/free_port.h"
#include "tests/support/spawned_program.h"

namespace {

using namespace std::chrono_literals;

constexpr auto patience = 30s;

ProgramRun run(const std::string& program, const std::vector<std::string>& arguments,
               std::chrono::milliseconds limit = patience) {
  return runToEnd(SpawnedProgram::Launch(program, arguments), limit);
}

// A certificate authority of the test's own, and the listener's certificate from it.
void makeCertificates(const std::string& folder) {
  std::ofstream(folder + "/server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                          "extendedKeyUsage=serverAuth\n"
                                          "basicConstraints=critical,CA:FALSE\n";
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       folder + "/ca.key", "-out", folder + "/ca.pem", "-days", "2", "-subj", "/CN=VORN test CA",
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       folder + "/server.key", "-out", folder + "/server.csr", "-subj", "/CN=127.0.0.1"},
      {"x509", "-req", "-in", folder + "/server.csr", "-CA", folder + "/ca.pem", "-CAkey",
       folder + "/ca.key", "-CAcreateserial", "-out", folder + "/server.pem", "-days", "2",
       "-extfile", folder + "/server.ext"},
  };
  for (const auto& step : steps) {
    const ProgramRun made = run("/usr/bin/openssl", step);
    ASSERT_EQ(made.exitCode, 0) << made.output;
  }
}

TEST(WebAdminBrowser, EachRoleSignsInFreesOrIsRefusedAndForgedRequestsChangeNothing) {
  if (!std::filesystem::exists("/usr/bin/chromedriver")) {
    FAIL() << "chromedriver is missing: install chromium-driver (packaging/debian-packages.sh run test)";
  }
  rel::StateDirectory state;
  const std::string out = std::string(VORN_RELIABILITY_OUT) + "/web-admin";
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  ASSERT_NO_FATAL_FAILURE(makeCertificates(state.path()));

  const int port = freePort();
  const int webPort = freePort();
  state.writeRecord(rel::recordText(1, 0, port, {}));
  const std::string web = "127.0.0.1:" + std::to_string(webPort);
  for (const std::vector<std::string>& setting :
       {std::vector<std::string>{"set", "admin-web", web},
        {"set", "admin-web-cert", state.path() + "/server.pem"},
        {"set", "admin-web-key", state.path() + "/server.key"}}) {
    const ProgramRun set = run(VORNCTL_PATH, setting);
    ASSERT_EQ(set.exitCode, 0) << set.output;
  }
  const std::pair<const char*, const char*> accounts[] = {
      {"vera", "viewer"}, {"olga", "operator"}, {"adam", "admin"}};
  for (const auto& [name, role] : accounts) {
    SpawnedProgram::Launch launch(VORNCTL_PATH, {"admin-user", "add", name, "--role", role});
    SpawnedProgram add(launch);
    ASSERT_TRUE(add.writeInput(std::string(role) + " password\n"));
    add.closeInput();
    ASSERT_EQ(add.waitForExit(patience), 0) << add.output();
  }

  rel::ServerProcess server(out + "/server.log");
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.waitUntilServing(port, patience)) << server.output();
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (server.output().find("Web administration at") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server.output();
    std::this_thread::sleep_for(50ms);
  }

  const ProgramRun browser = run(
      "/usr/bin/python3",
      {std::string(VORN_SOURCE_DIR) + "/tests/reliability/web_admin_browser.py", "--admin-url",
       "https://" + web, "--token-server", "http://127.0.0.1:" + std::to_string(port), "--ca",
       state.path() + "/ca.pem", "--server-cert", state.path() + "/server.pem", "--server-key",
       state.path() + "/server.key", "--vorn-client", VORN_CLIENT_PATH, "--screenshots", out},
      std::chrono::minutes(4));
  EXPECT_EQ(browser.exitCode, 0) << browser.output << "\nserver:\n" << server.output();
  std::ofstream(out + "/browser.log") << browser.output;

  server.stop();
  const ProgramRun report = run(VORNCTL_PATH, {"report"});
  EXPECT_TRUE(std::regex_search(report.output, std::regex("olga +127\\.0\\.0\\.1 +release +A1B2C3D4")))
      << report.output;
}

}  // namespace
