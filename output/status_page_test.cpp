/*
 * Checks the status page against exact HTML. The fixture fixes the test clock and a server of five
 * tokens started an hour earlier, lease() builds leases with chosen client texts, and each test
 * makes the head and then the whole page from it, in the two steps the server uses. The footer
 * carries formatTime(now), so the clock must be set before any page is built. The cases cover
 * empty, full and overfull pools, extreme pool sizes, a shared or unreachable pool, row order,
 * escaping of hostile client texts and the cut of long identifiers.
 */
#include "output/status_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "output/formatter.h"
#include "platform/clock.h"
#include "state/data.h"
#include "tests/support/fault_store.h"

namespace {

// The start time, issue times and expiries are all offsets from this second, so the expected
// strings can be built with the same formatTime the page uses.
constexpr std::int64_t now = 1700000000;

// The page's opening bytes: the 60-second refresh comes before <html>, and the empty data icon
// follows the <head>.
const std::string pageHead =
    "<meta http-equiv=\"refresh\" content=\"60\"><html><head>"
    "<link rel = \"icon\" href=\"data:,\">";
// The table's opening and header row, which the page puts straight after the counts line when at
// least one lease is shown.
const std::string tableHead =
    "<table border CELLSPACING=0 BORDERCOLOR=\"#061439\" "
    "style =\"font-family:Verdana;font-size:14px;\"><tr bgcolor=\"#7986AC\">"
    "<th>Token</th><th>Computer</th><th>IP</th><th>Login</th><th>App Version</th>"
    "<th>Expire at</th></tr>";

// Every page ends with this footer, which shows the current second, here the test clock's.
std::string footer() {
  return "<br><p><span style = \"font-size:10px; \"><i>" + formatTime(now) +
         " - VORN floating licensing</i></span></p></body></html>";
}

// Counts non-overlapping occurrences: each search resumes past the end of the last match, so
// count("aaaa", "aa") is 2, not 3.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

// Only the six shown texts and the expiry vary; type, hours and issue time are fixed, as no cell
// of a row shows them.
vorn::TokenLease lease(std::string tokenId, std::string computer, std::string ip, std::string login,
                 std::string appVersion, std::int64_t expiresAt) {
  vorn::TokenLease l;
  l.tokenType = 4;
  l.leaseHours = 2;
  l.tokenId = std::move(tokenId);
  l.computer = std::move(computer);
  l.ip = std::move(ip);
  l.login = std::move(login);
  l.appVersion = std::move(appVersion);
  l.issuedAt = now - 60;
  l.expiresAt = expiresAt;
  return l;
}

class StatusPageTest : public ::testing::Test {
 protected:
  // The clock is set in the body, after data is built but before any page is made, so the footer
  // and the Started at line see the fixed second.
  StatusPageTest() : data("VORN Token Server", "", store) {
    platform::setTestClock(now);
    data.tokenCount = 5;
    data.startTime = now - 3600;
    data.port = 8080;
  }
  // Clears the fixed clock so that later tests in the same process read real time again.
  ~StatusPageTest() override { platform::clearTestClock(); }

  FaultStore store;  // before data, which loads from it
  Data data;
  std::vector<vorn::TokenLease> leases;
};

// With no leases the counts line is followed straight by the footer: no table and no header row.
TEST_F(StatusPageTest, EmptyTableIsTheWholePageWithoutATable) {
  const std::string page = buildStatusPage(statusPageHead(data, leases.size()), leases);
  const std::string expected =
      pageHead +
      "<title>VORNTOKENSERVER - ORBIS STUDIO\n</title></head>"
      "<body style = \"font-family:Verdana;font-size:14px;\"><br/>"
      "<p><span style = \"font-weight:bold;font-size:20px;color:#061439;\">"
      "VORNTOKENSERVER - ORBIS STUDIO\n</span></p>"
      "<hr/><span style = \"color:#505050;font-weight: bold;\">Floating Token Server</span><br/>"
      "Version: VORN_v1.0.0<br>"
      "Started at: " + formatTime(now - 3600) + "<br>"
      "<hr/><span style = \"color:#505050;font-weight: bold;\">Managed Software</span><br/>"
      "Name: Orbis Studio<br>"
      "Token type: Floating<br>"
      "Token count: 5<br>"
      "<hr/><span style = \"color:#505050;font-weight: bold;\">Status</span><br/>"
      "0 token(s)  in use, remaining 5.<br>" +
      footer();
  EXPECT_EQ(page, expected);
  EXPECT_EQ(page.find("<table"), std::string::npos);
  EXPECT_EQ(page.find("<tr"), std::string::npos);
}

TEST_F(StatusPageTest, ASharedPoolIsNamedAndAStaleViewSaysSinceWhen) {
  // The pool's name follows the counts line; with no staleSince the page says nothing of
  // reachability.
  const std::string fresh = buildStatusPage(statusPageHead(data, leases.size(), std::nullopt, "site-a"), leases);
  EXPECT_NE(fresh.find("remaining 5.<br>Shared pool: site-a.<br>"), std::string::npos) << fresh;
  EXPECT_EQ(fresh.find("not reachable"), std::string::npos);
  // A stale view names the second given as staleSince, here 90 seconds back.
  const std::string stale = buildStatusPage(statusPageHead(data, leases.size(), std::nullopt, "site-a", now - 90), leases);
  EXPECT_NE(stale.find("Shared pool not reachable; shown as it was at: "), std::string::npos);
  EXPECT_NE(stale.find(formatTime(now - 90)), std::string::npos) << stale;
  // A server of its own says nothing of a pool.
  EXPECT_EQ(buildStatusPage(statusPageHead(data, leases.size()), leases).find("Shared pool"), std::string::npos);
}

TEST_F(StatusPageTest, HeadStartsWithTheRefreshAndTheTitleEndsInANewline) {
  const std::string page = buildStatusPage(statusPageHead(data, leases.size()), leases);
  // rfind from position 0 can match only at the start, so this checks that the page begins with
  // the refresh.
  EXPECT_EQ(page.rfind("<meta http-equiv=\"refresh\" content=\"60\"><html><head>", 0), 0u);
  EXPECT_NE(page.find("<title>VORNTOKENSERVER - ORBIS STUDIO\n</title>"), std::string::npos);
  // The title's newline appears once in <title> and again in the bold heading; the page has no
  // other newline.
  EXPECT_EQ(count(page, "\n"), 2u);  // the title's newline, shown twice
}

TEST_F(StatusPageTest, InstanceLabelIsInTheTitle) {
  // The label is upper-cased and added after a dash at the end of the title.
  data.instanceLabel = "lab";
  const std::string page = buildStatusPage(statusPageHead(data, leases.size()), leases);
  EXPECT_NE(page.find("<title>VORNTOKENSERVER - ORBIS STUDIO - LAB\n</title>"),
            std::string::npos);
}

TEST_F(StatusPageTest, FullPoolShowsRemainingZero) {
  // Two leases on a pool of two: 2 - 2 leaves 0, and the table follows the counts line directly.
  data.tokenCount = 2;
  leases = {lease("AAAA1111", "pc-1", "10.0.0.1", "ann", "2.1", now + 7200),
                 lease("BBBB2222", "pc-2", "10.0.0.2", "bob", "2.2", now + 3600)};
  const std::string page = buildStatusPage(statusPageHead(data, leases.size()), leases);
  EXPECT_NE(page.find("2 token(s)  in use, remaining 0.<br>" + tableHead), std::string::npos);
  const std::string rows =
      "<tr><td>AAAA1111</td><td>pc-1</td><td>10.0.0.1</td><td>ann</td><td>2.1</td><td>" +
      formatTime(now + 7200) + "</td><br></tr>" +
      "<tr><td>BBBB2222</td><td>pc-2</td><td>10.0.0.2</td><td>bob</td><td>2.2</td><td>" +
      formatTime(now + 3600) + "</td><br></tr>";
  EXPECT_NE(page.find(tableHead + rows + "</table>" + footer()), std::string::npos);
  // The footer must be the page's last bytes, after </table>.
  const std::size_t end = page.size() - footer().size();
  EXPECT_EQ(page.substr(end), footer());
}

TEST_F(StatusPageTest, RowsKeepTheTableOrder) {
  // The page keeps the vector's order rather than sorting by identifier, so ZZZZ must come before
  // AAAA.
  leases = {lease("ZZZZ", "z", "1", "z", "1", now + 10),
                 lease("AAAA", "a", "2", "a", "1", now + 20)};
  const std::string page = buildStatusPage(statusPageHead(data, leases.size()), leases);
  const std::size_t first = page.find("<tr><td>ZZZZ</td>");
  const std::size_t second = page.find("<tr><td>AAAA</td>");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(count(page, "<tr>"), 2u);
  EXPECT_NE(page.find("2 token(s)  in use, remaining 3."), std::string::npos);
}

TEST_F(StatusPageTest, SurplusLeasesShowANegativeRemainder) {
  // Three leases on one token: 1 - 3 gives -2, since the remainder is not clamped at zero.
  data.tokenCount = 1;
  leases = {lease("A", "a", "1", "a", "1", now + 10), lease("B", "b", "2", "b", "1", now + 10),
                 lease("C", "c", "3", "c", "1", now + 10)};
  const std::string page = buildStatusPage(statusPageHead(data, leases.size()), leases);
  EXPECT_NE(page.find("3 token(s)  in use, remaining -2.<br>" + tableHead), std::string::npos);
  EXPECT_EQ(count(page, "<tr>"), 3u);
}

TEST_F(StatusPageTest, ExtremePoolSizesDoNotWrap) {
  // INT32_MIN less one lease is -2147483649, below the 32-bit range, so this shows only if the
  // remainder is computed in a wider type.
  data.tokenCount = std::numeric_limits<std::int32_t>::min();
  leases = {lease("A", "a", "1", "a", "1", now + 10)};
  EXPECT_NE(buildStatusPage(statusPageHead(data, leases.size()), leases).find("1 token(s)  in use, remaining -2147483649."),
            std::string::npos);
  data.tokenCount = 0;
  leases.clear();
  // An empty pool with no leases shows 0 and goes from the counts line straight to the footer's
  // <br><p>.
  EXPECT_NE(buildStatusPage(statusPageHead(data, leases.size()), leases).find("0 token(s)  in use, remaining 0.<br><br><p>"),
            std::string::npos);
}

TEST_F(StatusPageTest, HostileClientTextsAreEscaped) {
  // A login of over 10 KiB with markup at its end checks that long texts are escaped whole, not
  // cut.
  const std::string longLogin = std::string(10 * 1024, 'L') + "<end>";
  // The version holds a NUL byte; the length 11 keeps the text after it, so escaping must go on
  // past the NUL. The expected cell below is 26 bytes, its NUL included.
  leases = {lease("<b>&'\"x", "<script>alert(1)</script>", "\"><img src=x onerror=y>",
                       longLogin, std::string("v1\0<i>after", 11), now + 60)};
  const std::string page = buildStatusPage(statusPageHead(data, leases.size()), leases);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find("<i>after"), std::string::npos);
  // & becomes &amp;, ' becomes &#39;, " becomes &quot;, < and > become &lt; and &gt;; the
  // identifier is seven bytes, so nothing of it is cut.
  const std::string row =
      "<tr><td>&lt;b&gt;&amp;&#39;&quot;x</td>"
      "<td>&lt;script&gt;alert(1)&lt;/script&gt;</td>"
      "<td>&quot;&gt;&lt;img src=x onerror=y&gt;</td>"
      "<td>" + std::string(10 * 1024, 'L') + "&lt;end&gt;</td>" +
      std::string("<td>v1\0&lt;i&gt;after</td>", 26) +
      "<td>" + formatTime(now + 60) + "</td><br></tr></table>";
  EXPECT_NE(page.find(row), std::string::npos);
  EXPECT_EQ(page.substr(page.size() - footer().size()), footer());
}

TEST_F(StatusPageTest, LongIdentifierIsCutToEightBeforeEscaping) {
  // "abcdefg<script>" is cut to its first eight bytes, "abcdefg<", then escaped to "abcdefg&lt;";
  // cutting before escaping never splits an entity and drops the rest of the tag.
  leases = {lease("ABCDEFGH-rest-of-it", "pc", "ip", "me", "1", now + 1),
                 lease("abcdefg<script>", "pc", "ip", "me", "1", now + 1)};
  const std::string page = buildStatusPage(statusPageHead(data, leases.size()), leases);
  EXPECT_NE(page.find("<tr><td>ABCDEFGH</td><td>pc</td>"), std::string::npos);
  EXPECT_NE(page.find("<tr><td>abcdefg&lt;</td><td>pc</td>"), std::string::npos);
  EXPECT_EQ(page.find("rest-of-it"), std::string::npos);
  EXPECT_EQ(page.find("script"), std::string::npos);
}

TEST(FormatLeaseRowTest, SixCells) {
  // The row is the six cells only, without the <tr> and </tr> that buildStatusPage puts around it.
  vorn::TokenLease l = lease("12345678", "host", "1.2.3.4", "user", "3.0", 0);
  EXPECT_EQ(formatLeaseRow(l), "<td>12345678</td><td>host</td><td>1.2.3.4</td><td>user</td>"
                               "<td>3.0</td><td>" + formatTime(0) + "</td>");
}

TEST(FormatLeaseRowTest, UnformattableExpiryShowsFailed) {
  // An expiry of the largest int64 cannot be formatted, so the last cell shows Failed instead of a
  // time.
  vorn::TokenLease l = lease("1", "", "", "", "", std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(formatLeaseRow(l), "<td>1</td><td></td><td></td><td></td><td></td><td>Failed</td>");
}

TEST(FormatLeaseRowTest, LongTextsAreNeverCut) {
  // Only the identifier is cut; the four other texts of 5000 bytes each must appear whole.
  const std::string big(5000, 'x');
  vorn::TokenLease l = lease("id", big, big, big, big, 0);
  const std::string row = formatLeaseRow(l);
  EXPECT_EQ(count(row, big), 4u);
  EXPECT_EQ(row.substr(row.size() - 5), "</td>");
}

}  // namespace
