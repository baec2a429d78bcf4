// The status page in a real browser: the server program serves a prepared pool, and
// headless Chromium loads the page from 127.0.0.1 as an operator's browser would. What
// the browser built (its DOM, printed with --dump-dom) must hold the lease table row by
// row, and client texts that contain markup must show as text: no element of theirs
// may exist. Each page is also saved as a screenshot in the build folder
// (tests/reliability/browser/).
//
// The screenshot in docs/status-page.png comes from the second test, run with
// VORN_DOCS_SCREENSHOT naming where the copy goes:
//   VORN_DOCS_SCREENSHOT=docs/status-page.png <build>/tests/reliability/vorn_reliability
//   --gtest_filter=Browser.ADozenLeasesShowInTheirTable
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/reliability/chromium.h"
#include "tests/reliability/dumped_dom.h"
#include "tests/reliability/http_client.h"
#include "tests/reliability/server_process.h"
#include "tests/reliability/test_support.h"
#include "tests/support/free_port.h"
#include "state/token_lease.h"

namespace {

using namespace std::chrono_literals;

// A browser that has not printed a simple page after this long has hung.
constexpr auto chromiumTimeLimit = 60s;
// The server's date setting: 2026-12-31.
constexpr std::int64_t dateValue = 1798675200;

const std::vector<std::string> columnHeadings = {"Token", "Computer",    "IP",
                                                 "Login", "App Version", "Expire at"};

// The six cells the page must show for `lease`, as text.
std::vector<std::string> expectedCells(const vorn::TokenLease& lease) {
  return {lease.tokenId.substr(0, 8), lease.computer,   lease.ip,
          lease.login,                lease.appVersion, rel::expiryText(lease.expiresAt)};
}

std::string screenshotFolder() {
  const std::string folder = std::string(VORN_RELIABILITY_OUT) + "/browser";
  std::filesystem::create_directories(folder);
  return folder;
}

bool isPng(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[8] = {};
  in.read(magic, sizeof magic);
  return in && std::string(magic, sizeof magic) == "\x89PNG\r\n\x1a\n";
}

class Browser : public ::testing::Test {
 protected:
  // Starts the server program on a record with `tokenCount` tokens and `leases`.
  void serve(int tokenCount, const std::vector<vorn::TokenLease>& leases) {
    port_ = freePort();
    state_.writeRecord(rel::recordText(tokenCount, dateValue, port_, leases));
    server_ = std::make_unique<rel::ServerProcess>(state_.path() + "/server.out");
    ASSERT_TRUE(server_->started());
    ASSERT_TRUE(server_->waitUntilServing(port_, 15s)) << server_->output();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // The path of Chromium; a failure, not a skip, when it is missing: the browser test
  // is part of the reliability run.
  static std::string chromium() {
    const std::optional<std::string> path = rel::chromiumPath();
    if (!path) {
      ADD_FAILURE() << "Chromium is not installed (no /usr/bin/chromium, none on PATH): the "
                       "status page cannot be checked in a real browser. Install Debian's "
                       "chromium package, as packaging/debian-packages.sh does.";
      return "";
    }
    return *path;
  }

  // The DOM Chromium built from the status page; nothing after a failure, reported.
  std::optional<rel::DumpedDom> loadPage() {
    const std::string browser = chromium();
    if (browser.empty()) return std::nullopt;
    const rel::ChromiumRun run =
        rel::runHeadlessChromium(browser, url(), {"--dump-dom"}, chromiumTimeLimit);
    rel::figure("Chromium --dump-dom run (s)", rel::fixed(run.seconds, 2));
    if (!run.finished || run.exitCode != 0) {
      ADD_FAILURE() << "Chromium " << (run.finished ? "failed" : "hung and was killed")
                    << ", exit code " << run.exitCode << ":\n"
                    << run.errors.substr(run.errors.size() > 2000 ? run.errors.size() - 2000 : 0);
      return std::nullopt;
    }
    std::optional<rel::DumpedDom> dom = rel::DumpedDom::parse(run.output);
    if (!dom) ADD_FAILURE() << "not a DOM Chromium prints:\n" << run.output.substr(0, 2000);
    return dom;
  }

  // Saves the page as a PNG at `path`, with the window `size` ("W,H").
  void screenshot(const std::string& path, const std::string& size) {
    const std::string browser = chromium();
    if (browser.empty()) return;
    std::filesystem::remove(path);
    const rel::ChromiumRun run = rel::runHeadlessChromium(
        browser, url(), {"--screenshot=" + path, "--window-size=" + size}, chromiumTimeLimit);
    rel::figure("Chromium --screenshot run (s)", rel::fixed(run.seconds, 2));
    ASSERT_TRUE(run.finished && run.exitCode == 0)
        << "Chromium exit code " << run.exitCode << ":\n"
        << run.errors.substr(run.errors.size() > 2000 ? run.errors.size() - 2000 : 0);
    ASSERT_TRUE(isPng(path)) << path;
    rel::figure("screenshot", path + " (" +
                                  std::to_string(std::filesystem::file_size(path) / 1024) +
                                  " KB)");
  }

  // Checks the page's lease table against `leases` and its counts line, cell by cell.
  static void expectTable(const rel::DumpedDom& dom, const std::vector<vorn::TokenLease>& leases,
                          int tokenCount) {
    const std::vector<int> bodies = dom.named("body");
    ASSERT_EQ(bodies.size(), 1u);
    const std::string counts = std::to_string(leases.size()) + " token(s)  in use, remaining " +
                               std::to_string(tokenCount - static_cast<int>(leases.size())) +
                               ".";
    EXPECT_NE(dom.textOf(bodies[0]).find(counts), std::string::npos) << counts;

    const std::vector<int> tables = dom.named("table");
    ASSERT_EQ(tables.size(), 1u) << "one lease table";
    const std::vector<int> rows = dom.named("tr", tables[0]);
    ASSERT_EQ(rows.size(), leases.size() + 1) << "a heading row and a row per lease";
    std::vector<std::string> headings;
    for (const int cell : dom.named("th", rows[0])) headings.push_back(dom.textOf(cell));
    EXPECT_EQ(headings, columnHeadings);
    for (std::size_t i = 0; i < leases.size(); ++i) {
      std::vector<std::string> cells;
      for (const int cell : dom.named("td", rows[i + 1])) cells.push_back(dom.textOf(cell));
      EXPECT_EQ(cells, expectedCells(leases[i])) << "row " << i + 1;
    }
  }

  rel::StateDirectory state_;
  std::unique_ptr<rel::ServerProcess> server_;
  int port_ = 0;
};

TEST_F(Browser, ClientTextsWithMarkupShowAsText) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // Each names the element it would make with the class "vorn-injected", or is one
  // that the page must not get: u, img, h1, script, vorn-injected.
  const std::vector<vorn::TokenLease> leases = {
      {4, 2, dateValue, "<u>X</u>", "<vorn-injected>ann</vorn-injected>", "127.0.0.1", now - 60,
       now + 7140, "PC-ANN", "7.1"},
      {4, 2, dateValue, "T2", "Tom &amp; Jerry", "127.0.0.1", now - 120, now + 780,
       "<img src=x onerror=\"document.title='owned'\" class=vorn-injected>", "\"7.1\" 'beta'"},
      {4, 2, dateValue, "T3", "<script class=vorn-injected>document.title='owned'</script>",
       "127.0.0.1", now - 180, now + 840,
       "</td></tr></table><h1 class=\"vorn-injected\">PC</h1><table><tr><td>", "<!-- 7.2 -->"},
  };
  constexpr int tokenCount = 10;
  ASSERT_NO_FATAL_FAILURE(serve(tokenCount, leases));

  const std::optional<rel::DumpedDom> dom = loadPage();
  ASSERT_TRUE(dom.has_value());
  const std::vector<rel::DomElement>& elements = dom->elements();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const rel::DomElement& element = elements[i];
    const int index = static_cast<int>(i);
    for (const char* injected : {"u", "img", "h1", "script", "vorn-injected"}) {
      EXPECT_NE(element.name, injected) << "an element made from a client's text";
    }
    EXPECT_NE(dom->attribute(index, "class").value_or(""), "vorn-injected") << element.name;
    EXPECT_FALSE(dom->attribute(index, "onerror").has_value()) << element.name;
  }
  for (const int title : dom->named("title")) {
    EXPECT_EQ(dom->textOf(title).find("owned"), std::string::npos) << "a script ran";
  }
  expectTable(*dom, leases, tokenCount);
  screenshot(screenshotFolder() + "/status-page-markup.png", "1200,500");
}

// A pool as an operator sees it on a working day.
std::vector<vorn::TokenLease> aDozenLeases(std::int64_t now) {
  struct Holder {
    const char* tokenId;
    const char* login;
    const char* computer;
    const char* ip;
    const char* version;
    int minutesAgo;  // granted
    bool renewed;    // renewed in the last few minutes (then 15 minutes left at most)
  };
  const Holder holders[] = {
      {"4F1A09C2", "m.keller", "WS-DESIGN-04", "10.20.1.34", "7.1", 212, true},
      {"7B22E310", "j.ortega", "LAPTOP-JO", "10.20.3.17", "7.1", 184, true},
      {"A03D5E77", "s.nakamura", "WS-CAD-11", "10.20.1.51", "7.1", 161, true},
      {"1C9E44B0", "l.dubois", "WS-CAD-12", "10.20.1.52", "7.0", 133, true},
      {"E58F2A61", "p.novak", "RENDER-02", "10.20.8.2", "7.1", 118, true},
      {"93AB7C05", "a.schmidt", "LAPTOP-AS", "10.20.4.88", "7.1", 97, true},
      {"5D40F1E8", "r.fischer", "WS-DESIGN-07", "10.20.1.37", "7.1", 76, true},
      {"C7E0B3D9", "k.larsen", "WS-CAD-03", "10.20.1.43", "7.0", 58, true},
      {"2A6C8F14", "t.moreau", "LAPTOP-TM", "10.20.5.12", "7.1", 41, false},
      {"F0D91B27", "h.berg", "WS-DESIGN-02", "10.20.1.32", "7.1", 23, false},
      {"6E3A52CD", "n.rossi", "RENDER-05", "10.20.8.5", "7.1", 12, false},
      {"B84C07A3", "e.virtanen", "WS-CAD-08", "10.20.1.48", "7.1", 3, false},
  };
  std::vector<vorn::TokenLease> leases;
  int i = 0;
  for (const Holder& h : holders) {
    const std::int64_t issuedAt = now - h.minutesAgo * 60 - 17 * i++;
    const std::int64_t expiresAt = h.renewed ? now + 900 - (i * 67) % 300 : issuedAt + 7200;
    leases.emplace_back(4, 2, dateValue, h.tokenId, h.login, h.ip, issuedAt, expiresAt,
                        h.computer, h.version);
  }
  return leases;
}

TEST_F(Browser, ADozenLeasesShowInTheirTable) {
  const std::vector<vorn::TokenLease> leases = aDozenLeases(std::time(nullptr));
  constexpr int tokenCount = 20;
  ASSERT_NO_FATAL_FAILURE(serve(tokenCount, leases));

  const std::optional<rel::DumpedDom> dom = loadPage();
  ASSERT_TRUE(dom.has_value());
  expectTable(*dom, leases, tokenCount);

  const std::string path = screenshotFolder() + "/status-page.png";
  ASSERT_NO_FATAL_FAILURE(screenshot(path, "820,780"));
  if (const char* docs = std::getenv("VORN_DOCS_SCREENSHOT")) {
    std::filesystem::copy_file(path, docs, std::filesystem::copy_options::overwrite_existing);
    rel::figure("copied to", docs);
  }
}

}  // namespace
