// The HTML usage report (vornctl report --html) in a real browser: headless Chromium
// opens the file as an operator would, from disk. What it built (its DOM, printed with
// --dump-dom) must hold the chart and every table row by row, client texts with markup
// must show as text, and Chromium's own record of its network work (--log-net-log)
// must show that the page asked for nothing beyond itself. Each page is also saved as a
// screenshot in the build folder (tests/reliability/browser/).
//
// The screenshot in docs/usage-report.png comes from the first test, run with
// VORN_DOCS_REPORT_SCREENSHOT naming where the copy goes (one command line):
//   VORN_DOCS_REPORT_SCREENSHOT=docs/usage-report.png
//   <build>/tests/reliability/vorn_reliability --gtest_filter=ReportBrowser.AFortnight*
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/reliability/chromium.h"
#include "tests/reliability/dumped_dom.h"
#include "tests/reliability/test_support.h"
#include "tools/vornctl/report_output.h"
#include "report/report_words.h"
#include "tools/vornctl/state_text.h"
#include "report/usage_files.h"
#include "tools/vornctl/usage_log_generator.h"
#include "report/usage_report.h"

namespace {

using namespace vorn::report;

using namespace std::chrono_literals;

constexpr auto chromiumTimeLimit = 60s;

std::string browserFolder() {
  const std::string folder = std::string(VORN_RELIABILITY_OUT) + "/browser";
  std::filesystem::create_directories(folder);
  return folder;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ReportBrowser : public ::testing::Test {
 protected:
  // The report of the usage log in the state directory, written as `fileName` beside
  // the screenshots.
  std::string writePage(const ReportRequest& request, const std::string& fileName) {
    std::string error;
    // buildUsageReport fills report_, which the tests later compare against the page. A failure is
    // recorded without stopping the test, and the empty path it returns is caught by the caller's
    // ASSERT_FALSE(page.empty()).
    if (!buildUsageReport(state_.path(), rel::serverRecordName, request, report_, error)) {
      ADD_FAILURE() << error;
      return "";
    }
    const std::string path = browserFolder() + "/" + fileName;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before Chromium opens it. trunc makes a rerun replace the previous page.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << vornctl::reportHtml(report_);
    return path;
  }

  static std::string chromium() {
    const std::optional<std::string> path = rel::chromiumPath();
    // Missing Chromium is a non-fatal failure, so the caller still fails at its own assertion on
    // the empty result.
    if (!path) {
      ADD_FAILURE() << "Chromium is not installed (no /usr/bin/chromium, none on PATH): the "
                       "usage report cannot be checked in a real browser. Install Debian's "
                       "chromium package, as packaging/debian-packages.sh does.";
      return "";
    }
    return *path;
  }

  // The DOM Chromium built from the page at `path`; the URLs of the network requests
  // it logged meanwhile go to `requested`.
  std::optional<rel::DumpedDom> loadPage(const std::string& path,
                                         std::vector<std::string>& requested) {
    const std::string browser = chromium();
    if (browser.empty()) return std::nullopt;
    // The log lies beside the page. It is removed first so that a log from an earlier run is not
    // read when this run writes none.
    const std::string netLog = path + ".netlog.json";
    std::filesystem::remove(netLog);
    const rel::ChromiumRun run = rel::runHeadlessChromium(
        browser, "file://" + path, {"--dump-dom", "--log-net-log=" + netLog}, chromiumTimeLimit);
    rel::figure("Chromium --dump-dom run (s)", rel::fixed(run.seconds, 2));
    if (!run.finished || run.exitCode != 0) {
      ADD_FAILURE() << "Chromium " << (run.finished ? "failed" : "hung and was killed")
                    << ", exit code " << run.exitCode << ":\n"
                    << run.errors.substr(run.errors.size() > 2000 ? run.errors.size() - 2000 : 0);
      return std::nullopt;
    }
    // The URLs are collected before the DOM is checked, so a run whose output does not parse still
    // has its requests tested.
    requested = requestedUrls(netLog);
    std::optional<rel::DumpedDom> dom = rel::DumpedDom::parse(run.output);
    if (!dom) ADD_FAILURE() << "not a DOM Chromium prints:\n" << run.output.substr(0, 2000);
    return dom;
  }

  // The URLs that a page asked for, from Chromium's network log: the requests with an
  // initiator. The browser's own work (update checks and the like, which its switches
  // do not all stop) has none.
  static std::vector<std::string> requestedUrls(const std::string& netLog) {
    std::vector<std::string> urls;
    const std::string text = fileBytes(netLog);
    // A log cut at the browser's exit lacks its closing brackets.
    nlohmann::json log = nlohmann::json::parse(text, nullptr, false);
    if (log.is_discarded()) log = nlohmann::json::parse(text + "]}", nullptr, false);
    if (log.is_discarded() || !log.contains("constants")) {
      ADD_FAILURE() << "no network log from Chromium at " << netLog;
      return urls;
    }
    // Event types are numbered in the log's own constants table, so the number for
    // URL_REQUEST_START_JOB is read from there rather than written into the test.
    const nlohmann::json start = log["constants"]["logEventTypes"]["URL_REQUEST_START_JOB"];
    for (const auto& event : log.value("events", nlohmann::json::array())) {
      if (event.value("type", nlohmann::json()) != start) continue;
      const nlohmann::json params = event.value("params", nlohmann::json::object());
      // An event with no initiator takes the default and is skipped, the same as one whose
      // initiator is that very text.
      if (params.value("initiator", "not an origin") == "not an origin") continue;
      // A request without a url yields "", which expectOnlyItself then reports.
      urls.push_back(params.value("url", ""));
    }
    return urls;
  }

  void screenshot(const std::string& page, const std::string& path, const std::string& size) {
    const std::string browser = chromium();
    if (browser.empty()) return;
    // Removing the old file first ensures the PNG check below reads this run's screenshot and not
    // a leftover one.
    std::filesystem::remove(path);
    const rel::ChromiumRun run = rel::runHeadlessChromium(
        browser, "file://" + page, {"--screenshot=" + path, "--window-size=" + size},
        chromiumTimeLimit);
    // A fatal assertion in a void helper leaves only the helper. Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE so that the test stops too.
    ASSERT_TRUE(run.finished && run.exitCode == 0)
        << "Chromium exit code " << run.exitCode << ":\n"
        << run.errors.substr(run.errors.size() > 2000 ? run.errors.size() - 2000 : 0);
    // These are the eight signature bytes every PNG file starts with. A missing file reads as ""
    // and fails here.
    ASSERT_EQ(fileBytes(path).substr(0, 8), "\x89PNG\r\n\x1a\n") << path;
    rel::figure("screenshot", path);
  }

  // The cells of each row of the table that follows the heading `heading`.
  static std::vector<std::vector<std::string>> tableAfter(const rel::DumpedDom& dom,
                                                          const std::string& heading) {
    std::vector<std::vector<std::string>> rows;
    const std::vector<int> headings = dom.named("h2");
    const std::vector<int> tables = dom.named("table");
    // Element indices are compared as document order. The first table at or after the first
    // heading with that exact text is taken, header row included, so tests expect one row more
    // than the report has. The result is empty when there is no such heading or no table after it.
    for (const int h2 : headings) {
      if (dom.textOf(h2) != heading) continue;
      for (const int table : tables) {
        if (table < h2) continue;
        for (const int row : dom.named("tr", table)) {
          std::vector<std::string> cells;
          // A row's cells are the direct children of its tr element, so th and td cells count
          // alike.
          for (const int cell : dom.elements()[row].children) cells.push_back(dom.textOf(cell));
          rows.push_back(cells);
        }
        return rows;
      }
    }
    return rows;
  }

  // An empty list passes, and each URL other than the page itself fails separately.
  static void expectOnlyItself(const std::vector<std::string>& requested, const std::string& page) {
    for (const std::string& url : requested) {
      EXPECT_EQ(url, "file://" + page) << "the page asked for something beyond itself";
    }
  }

  rel::StateDirectory state_;
  UsageReport report_;
};

TEST_F(ReportBrowser, AFortnightShowsItsChartAndEveryTable) {
  vornctl::SimulatedSite site;
  site.seats = 150;
  site.pool = 70;
  site.days = 14;
  site.jobsPerSeat = 3;
  // A fixed seed makes the simulated log the same on each run, so the screenshot is reproducible.
  site.seed = 11;
  site.fileBytes = 1 << 20;
  vornctl::SimulatedLog log;
  ASSERT_TRUE(vornctl::writeSimulatedUsageLog(site, state_.path(), rel::serverRecordName, log));
  ReportRequest request;
  request.since = site.firstDay;
  // Fourteen days of 86400 s each puts until 1,209,600 s after firstDay.
  request.until = site.firstDay + site.days * 86400;
  request.utc = true;
  request.by = ReportBy::login;
  const std::string page = writePage(request, "usage-report.html");
  ASSERT_FALSE(page.empty());
  // Without a full pool there would be no refusal-pool-full bars and no rows in the "Pool full"
  // table to check.
  ASSERT_GT(report_.fullIntervals.size(), 0u) << "the picture must show a full pool";

  std::vector<std::string> requested;
  const std::optional<rel::DumpedDom> dom = loadPage(page, requested);
  ASSERT_TRUE(dom.has_value());
  expectOnlyItself(requested, page);

  const std::vector<int> charts = dom->named("svg");
  ASSERT_EQ(charts.size(), 1u);
  // Counts the elements with that tag inside the one chart whose class attribute is exactly
  // className. An element without a class counts as "" and never matches.
  const auto classed = [&](const char* name, const char* className) {
    std::size_t count = 0;
    for (const int element : dom->named(name, charts[0])) {
      if (dom->attribute(element, "class").value_or("") == className) ++count;
    }
    return count;
  };
  EXPECT_EQ(classed("path", "in-use"), 1u);
  EXPECT_EQ(classed("path", "average"), 1u);
  EXPECT_EQ(classed("path", "pool"), 1u);
  EXPECT_GT(classed("rect", "refusal-pool-full"), 0u);
  EXPECT_GT(classed("rect", "refusal-version"), 0u);
  EXPECT_GE(dom->named("text", charts[0]).size(), 8u) << "axis labels";

  const auto steps = tableAfter(*dom, "Per day");
  // Row 0 is the header, so row i+1 shows report_.steps[i]. A day with no known seconds must show
  // "-" instead of a peak of 0.
  ASSERT_EQ(steps.size(), report_.steps.size() + 1);
  // true here matches request.utc above, so dates are written as the page writes them.
  const ReportCalendar calendar(true);
  for (std::size_t i = 0; i < report_.steps.size(); ++i) {
    const SpanFigures& step = report_.steps[i];
    EXPECT_EQ(steps[i + 1][0], calendar.dateText(step.start)) << "day " << i;
    EXPECT_EQ(steps[i + 1][1], step.knownSeconds > 0 ? std::to_string(step.peak) : "-")
        << "day " << i;
  }
  const auto keys = tableAfter(*dom, "By login");
  ASSERT_EQ(keys.size(), report_.byKey.size() + 1);
  for (std::size_t i = 0; i < report_.byKey.size(); ++i) {
    // Whole rows are compared, so both the order and every cell must match report_.byKey.
    EXPECT_EQ(keys[i + 1],
              (std::vector<std::string>{report_.byKey[i].key, std::to_string(report_.byKey[i].grants),
                                        hoursText(report_.byKey[i].heldSeconds),
                                        std::to_string(report_.byKey[i].refusals)}))
        << "row " << i + 1;
  }
  EXPECT_EQ(tableAfter(*dom, "Pool full").size(), report_.fullIntervals.size() + 1);
  EXPECT_EQ(tableAfter(*dom, "Refusals by reason").size(), report_.refusals.size() + 1);

  const std::string shot = browserFolder() + "/usage-report.png";
  ASSERT_NO_FATAL_FAILURE(screenshot(page, shot, "1100,860"));
  // The copy is made only when the variable is set, and it overwrites an existing file at that
  // path.
  if (const char* docs = std::getenv("VORN_DOCS_REPORT_SCREENSHOT")) {
    std::filesystem::copy_file(shot, docs, std::filesystem::copy_options::overwrite_existing);
    rel::figure("copied to", docs);
  }
}

TEST_F(ReportBrowser, ClientTextsWithMarkupShowAsText) {
  // Each would make an element of the class "vorn-injected", or one the page must not
  // have: script, img, iframe, vorn-injected.
  const std::vector<std::string> logins = {
      "<vorn-injected>ann</vorn-injected>",
      "<img src=\"http://127.0.0.1:9/x.png\" class=vorn-injected onerror=\"document.title='owned'\">",
      "<script class=vorn-injected>document.title='owned'</script>",
      "</td></tr></table><iframe class=\"vorn-injected\" src=\"http://127.0.0.1:9/\"></iframe>",
      "<style>@import url(http://127.0.0.1:9/x.css);</style>",
  };
  // The log file is written directly under the name the reader looks for, so each client text
  // reaches the report unchanged.
  std::ofstream out(state_.path() + "/" +
                    UsageLogReader::currentFileName(rel::serverRecordName));
  out << "{\"time\":\"2026-11-30T08:00:00Z\",\"event\":\"start\",\"pool\":3,\"leases\":[]}\n";
  // The minutes start at 10 so the five events fall at 08:10 to 08:14, each a two-digit minute and
  // a valid time.
  int minute = 10;
  for (const std::string& login : logins) {
    const std::string time = "2026-11-30T08:" + std::to_string(minute++) + ":00Z";
    // The same hostile text fills every client field, so each place the page shows a client value
    // is exercised.
    out << nlohmann::json{{"time", time},  {"event", "grant"}, {"token", login},
                          {"login", login}, {"computer", login}, {"appVersion", login},
                          {"ip", "10.0.0.7"}, {"granted", time}}
               .dump()
        << '\n';
    out << nlohmann::json{{"time", time},      {"event", "refusal"}, {"reason", login},
                          {"count", 2},        {"token", login},     {"login", login},
                          {"computer", login}, {"appVersion", login}}
               .dump()
        << '\n';
  }
  out.close();
  ReportRequest request;
  request.since = 1795996800 + 8 * 3600;  // 2026-11-30 08:00 UTC
  // Four hours (14400 s) from 08:00 covers all five events. With hourly steps, the range gives a
  // few short tables.
  request.until = request.since + 4 * 3600;
  request.utc = true;
  request.every = ReportEvery::hour;
  request.by = ReportBy::login;
  const std::string page = writePage(request, "usage-report-markup.html");
  ASSERT_FALSE(page.empty());

  std::vector<std::string> requested;
  const std::optional<rel::DumpedDom> dom = loadPage(page, requested);
  ASSERT_TRUE(dom.has_value());
  expectOnlyItself(requested, page);
  const std::vector<rel::DomElement>& elements = dom->elements();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    for (const char* injected : {"script", "img", "iframe", "vorn-injected"}) {
      EXPECT_NE(elements[i].name, injected) << "an element made from a client's text";
    }
    // The index is cast because attribute() takes an int element index.
    EXPECT_NE(dom->attribute(static_cast<int>(i), "class").value_or(""), "vorn-injected");
    EXPECT_FALSE(dom->attribute(static_cast<int>(i), "onerror").has_value());
  }
  // Exactly one style element is expected: the fifth login, if parsed as markup, would add a
  // second one.
  EXPECT_EQ(dom->named("style").size(), 1u) << "the page's own style only";
  // The injected handlers set the title to "owned", so finding that word means a script ran.
  for (const int title : dom->named("title")) {
    EXPECT_EQ(dom->textOf(title).find("owned"), std::string::npos) << "a script ran";
  }
  const auto keys = tableAfter(*dom, "By login");
  ASSERT_EQ(keys.size(), logins.size() + 1);
  std::vector<std::string> shown;
  for (std::size_t i = 1; i < keys.size(); ++i) shown.push_back(keys[i][0]);
  std::vector<std::string> expected = logins;
  // Both lists are sorted because this test checks which logins are shown, not the row order.
  std::sort(shown.begin(), shown.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(shown, expected);
  ASSERT_NO_FATAL_FAILURE(
      screenshot(page, browserFolder() + "/usage-report-markup.png", "1100,700"));
}

}  // namespace
