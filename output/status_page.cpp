/*
 * Builds the HTML status page in two steps. statusPageHead writes the refresh meta, the head, the
 * body start and the server and pool status through an HtmlFormatter. buildStatusPage takes that
 * head by value and appends the lease table and a timestamped footer. Every lease cell except the
 * expiry time goes through appendEscapedHtml, while the formatter's texts are written as given.
 */
#include "output/status_page.h"

#include <cstdint>
#include <string_view>

#include "output/formatter.h"
#include "output/html_escape.h"
#include "output/html_formatter.h"
#include "platform/clock.h"
#include "state/data.h"

namespace {

void appendCell(std::string& out, std::string_view clientText) {
  out += "<td>";
  vorn::appendEscapedHtml(out, clientText);
  out += "</td>";
}

// Grows `out` as the texts need: a lease's texts are bounded where it is made and read.
void appendLeaseRow(std::string& out, const vorn::TokenLease& lease) {
  const std::string_view tokenId(lease.tokenId);
  // Only the first eight characters of the token id are shown. substr on the view copies nothing,
  // and a shorter id is shown whole.
  appendCell(out, tokenId.substr(0, 8));
  appendCell(out, lease.computer);
  appendCell(out, lease.ip);
  appendCell(out, lease.login);
  appendCell(out, lease.appVersion);
  out += "<td>";
  out += formatTime(lease.expiresAt);
  out += "</td>";
}

}  // namespace

std::string formatLeaseRow(const vorn::TokenLease& lease) {
  std::string row;
  appendLeaseRow(row, lease);
  return row;
}

std::string statusPageHead(const Data& data, std::size_t inUse,
                           std::optional<std::int64_t> notSavedSince,
                           const std::string& sharedPool,
                           std::optional<std::int64_t> staleSince) {
  // Signed: a pool made smaller than its table shows a negative remainder.
  const std::int64_t remaining =
      static_cast<std::int64_t>(data.tokenCount) - static_cast<std::int64_t>(inUse);

  vorn::HtmlFormatter formatter;
  writeServerInfo(formatter, data);
  formatter.section("Status");
  // For example, 25 tokens with 3 in use give "3 token(s)  in use, remaining 22.", and 10 tokens
  // with 12 in use give remaining -2.
  formatter.text(std::to_string(inUse) + " token(s)  in use, remaining " +
                 std::to_string(remaining) + ".");
  if (notSavedSince) formatter.badValue("Not saved since: ", formatTime(*notSavedSince));
  if (!sharedPool.empty()) formatter.text("Shared pool: " + sharedPool + ".");
  if (staleSince) {
    formatter.badValue("Shared pool not reachable; shown as it was at: ", formatTime(*staleSince));
  }

  // The refresh meta is written before the html element. The formatter's output then supplies the
  // rest of the head, which its title call ends by opening the body.
  std::string head;
  head += "<meta http-equiv=\"refresh\" content=\"60\">";
  head += "<html><head>";
  head += "<link rel = \"icon\" href=\"data:,\">";
  head += formatter.out.str();
  return head;
}

std::string buildStatusPage(std::string head, const std::vector<vorn::TokenLease>& leases) {
  // Moving the head in avoids a copy. The reserve covers a typical page in one allocation, and
  // longer rows simply make the string grow again.
  std::string page = std::move(head);
  // A row of the longest texts, escaped, is about 1.5 KiB; most are far shorter.
  page.reserve(page.size() + 512 + leases.size() * 200);
  if (!leases.empty()) {
    page +=
        "<table border CELLSPACING=0 BORDERCOLOR=\"#061439\" "
        "style =\"font-family:Verdana;font-size:14px;\"><tr bgcolor=\"#7986AC\">";
    page +=
        "<th>Token</th><th>Computer</th><th>IP</th><th>Login</th><th>App Version</th>"
        "<th>Expire at</th>";
    page += "</tr>";
    for (const vorn::TokenLease& lease : leases) {
      page += "<tr>";
      appendLeaseRow(page, lease);
      page += "<br>";
      page += "</tr>";
    }
    page += "</table>";
  }

  page += "<br>";
  page += "<p><span style = \"font-size:10px; \"><i>";
  page += formatTime(platform::currentTime());
  page += " - ";
  page += footerCaption;
  page += "</i></span></p>";
  page += "</body></html>";
  return page;
}
