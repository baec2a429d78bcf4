/*
 * Renders the leases list from the channel's "show" answer. It reads the sort column, order,
 * filter and page from the query, keeps the leases whose text members contain the lower-cased
 * filter, stable-sorts pointers into the JSON, and writes one page of at most leasesPerPage rows.
 * The `columns` table drives the headings, the cells and the sort keys. Each heading links back to
 * this page with the filter kept and the page reset to 1. confirmFreePage lists every holder of
 * one token and offers a POST form carrying the CSRF token. Both pages hand their content to
 * framedPage.
 */
#include "webadmin/leases_page.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "output/html_escape.h"
#include "report/report_time.h"

namespace vorn::webadmin {
namespace {

using nlohmann::json;

// `key` is what a query's sort must equal. `member` is the JSON member read for the cell and the
// sort. `number` selects an integer read, time text and numeric comparison.
struct Column {
  const char* key;      // the query's name of the column
  const char* heading;
  const char* member;   // the lease's member in the channel's answer
  bool number;
};
// The order here is both the table's column order and the fallback sort: the first column, token,
// when the query names no known key.
constexpr Column columns[] = {
    {"token", "Token", "token", false},       {"login", "Login", "login", false},
    {"computer", "Computer", "computer", false}, {"ip", "Address", "ip", false},
    {"version", "Version", "appVersion", false}, {"issued", "Granted", "issuedAt", true},
    {"expires", "Expires", "expiresAt", true},
};

// Each byte is cast to unsigned char first, so that bytes of 0x80 and above never reach tolower as
// negative values.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A missing or non-string member gives "", so such a lease sorts first when ascending and matches
// no filter through that member.
std::string text(const json& lease, const char* member) {
  const auto found = lease.find(member);
  return found != lease.end() && found->is_string() ? found->get<std::string>() : "";
}

// A missing or non-number member gives 0, which the time column then shows as the time 0.
std::int64_t number(const json& lease, const char* member) {
  const auto found = lease.find(member);
  return found != lease.end() && found->is_number() ? found->get<std::int64_t>() : 0;
}

// A substring search over the five text members. `filter` must already be lower-cased, which the
// caller does. For example, "pc1" matches the computer "Lab-PC12".
bool matches(const json& lease, const std::string& filter) {
  if (filter.empty()) return true;
  for (const char* member : {"token", "login", "computer", "ip", "appVersion"}) {
    if (lower(text(lease, member)).find(filter) != std::string::npos) return true;
  }
  return false;
}

// `value` as a query's value: letters, digits and - . _ as they are, the rest %XX.
std::string percentEncoded(const std::string& value) {
  static const char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      // The high nibble, then the low one. A space (0x20) becomes "%20".
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  return encoded;
}

// The query of a link to this page.
std::string linkQuery(const std::string& sort, const std::string& order, const std::string& filter,
                      std::size_t page) {
  // `sort` and `order` go in unencoded, since callers pass only column keys and "asc" or "desc".
  std::string query = "?sort=" + sort + "&order=" + order + "&page=" + std::to_string(page);
  if (!filter.empty()) query += "&filter=" + percentEncoded(filter);
  return query;
}

}  // namespace

std::string leasesPage(const Viewer& viewer, const json& show, const Fields& query,
                       const std::string& message, bool messageIsError) {
  const report::ReportCalendar calendar(false);
  // When the query's sort matches a key, the loop picks that column; keys are distinct, so at most
  // one matches.
  const Column* sortColumn = &columns[0];
  for (const Column& column : columns) {
    if (fieldValue(query, "sort") == column.key) sortColumn = &column;
  }
  // Any order other than "desc", including none, is ascending.
  const bool descending = fieldValue(query, "order") == "desc";
  const std::string filterAsTyped = fieldValue(query, "filter");
  const std::string filter = lower(filterAsTyped);

  std::vector<const json*> shown;
  const auto leases = show.find("leases");
  if (leases != show.end() && leases->is_array()) {
    shown.reserve(leases->size());
    for (const json& lease : *leases) {
      if (matches(lease, filter)) shown.push_back(&lease);
    }
  }
  // Descending swaps the operands rather than reversing the result. Leases with equal keys
  // therefore keep the channel's order in both directions.
  std::stable_sort(shown.begin(), shown.end(), [&](const json* a, const json* b) {
    if (sortColumn->number) {
      const std::int64_t x = number(*a, sortColumn->member), y = number(*b, sortColumn->member);
      return descending ? y < x : x < y;
    }
    // Both sides are lower-cased on each comparison, so the order ignores ASCII case.
    const std::string x = lower(text(*a, sortColumn->member)), y = lower(text(*b, sortColumn->member));
    return descending ? y < x : x < y;
  });
  // Ceiling division, never below 1, so an empty list shows page 1 of 1. For example, 101 leases
  // at 50 a page give (101+49)/50 = 3 pages.
  const std::size_t pages = std::max<std::size_t>(1, (shown.size() + leasesPerPage - 1) / leasesPerPage);
  std::size_t page = 1;
  // stoul throws on an absent or non-numeric page, which leaves page 1. Out-of-range values are
  // clamped: "9" with 3 pages gives 3, and "0" gives 1.
  try {
    page = std::clamp<std::size_t>(std::stoul(fieldValue(query, "page")), 1, pages);
  } catch (const std::exception&) {
  }
  const std::string order = descending ? "desc" : "asc";

  std::string content;
  if (!message.empty()) content += notice(message, messageIsError);
  // The typed filter is echoed escaped. Sort and order ride along as hidden fields so a search
  // keeps the ordering, and no page field is sent, so a new search starts at page 1.
  content += "<form method=\"get\" action=\"/leases\"><label for=\"filter\">Find</label>"
             "<input type=\"text\" id=\"filter\" name=\"filter\" value=\"" +
             escapeHtml(filterAsTyped) + "\"><input type=\"hidden\" name=\"sort\" value=\"" +
             sortColumn->key + "\"><input type=\"hidden\" name=\"order\" value=\"" + order +
             "\"> <button type=\"submit\">Find</button></form>\n";
  // The count is of filtered leases; "found" is added only when a filter is set.
  content += "<p id=\"lease-count\">" + std::to_string(shown.size()) +
             (shown.size() == 1 ? " lease" : " leases") +
             (filter.empty() ? "" : " found") + "; page " + std::to_string(page) + " of " +
             std::to_string(pages) + ".</p>\n";
  content += "<table id=\"leases\"><thead><tr>";
  for (const Column& column : columns) {
    const bool sorted = &column == sortColumn;
    // Clicking the column already sorted ascending flips it to descending; any other click sorts
    // ascending.
    const std::string nextOrder = sorted && !descending ? "desc" : "asc";
    // The link query contains '&', so it is escaped for the attribute. The sorted column gets
    // aria-sort and a down or up triangle.
    content += std::string("<th") + (column.number ? " class=\"number\"" : "") +
               (sorted ? std::string(" aria-sort=\"") + (descending ? "descending" : "ascending") + "\""
                       : std::string()) +
               "><a href=\"/leases" + escapeHtml(linkQuery(column.key, nextOrder, filterAsTyped, 1)) +
               "\">" + column.heading + (sorted ? (descending ? " &#9660;" : " &#9650;") : "") +
               "</a></th>";
  }
  // The Free column, with an empty header cell, appears only for roles that may free a token.
  const bool mayFree = roleMay(viewer.role, Action::freeToken);
  if (mayFree) content += "<th></th>";
  content += "</tr></thead><tbody>\n";
  // The index of the page's first row. The loop stops at the smaller of the list's end and one
  // page further. Page 3 of 101 leases starts at 100 and shows one row.
  const std::size_t first = (page - 1) * leasesPerPage;
  for (std::size_t i = first; i < std::min(shown.size(), first + leasesPerPage); ++i) {
    const json& lease = *shown[i];
    content += "<tr>";
    for (const Column& column : columns) {
      content += column.number
                     ? "<td class=\"number\">" + calendar.text(number(lease, column.member)) + "</td>"
                     : "<td>" + escapeHtml(text(lease, column.member)) + "</td>";
    }
    if (mayFree) {
      // The link only leads to the confirmation page; the token is percent-encoded into its query.
      content += "<td><a href=\"/leases/free?token=" + percentEncoded(text(lease, "token")) +
                 "\">Free</a></td>";
    }
    content += "</tr>\n";
  }
  content += "</tbody></table>\n<p class=\"pages\">";
  // For example, page 10 of 20 shows 1, 7 to 13, and 20. Numbers between them are skipped without
  // a gap mark.
  for (std::size_t p = 1; p <= pages; ++p) {
    // The first, the last, and those near the current page.
    if (p != 1 && p != pages && (p + 3 < page || p > page + 3)) continue;
    content += p == page ? "<span>" + std::to_string(p) + "</span>"
                         : "<a href=\"/leases" +
                               escapeHtml(linkQuery(sortColumn->key, order, filterAsTyped, p)) +
                               "\">" + std::to_string(p) + "</a>";
  }
  content += "</p>";
  return framedPage("Leases", viewer, Section::leases, content);
}

// Several leases may share a token, so every holder is listed. An exact, case-sensitive comparison
// selects them.
std::string confirmFreePage(const Viewer& viewer, const json& show, const std::string& token) {
  std::string holders;
  const auto leases = show.find("leases");
  if (leases != show.end() && leases->is_array()) {
    for (const json& lease : *leases) {
      if (text(lease, "token") != token) continue;
      holders += "<li>" + escapeHtml(text(lease, "login")) + " on " +
                 escapeHtml(text(lease, "computer")) + " (" + escapeHtml(text(lease, "ip")) + ")</li>";
    }
  }
  std::string content;
  if (holders.empty()) {
    // notice escapes its text, token included.
    content = notice("No lease of " + token + " is held now.", true) +
              "<p><a href=\"/leases\">Back to the leases</a></p>";
  } else {
    // The form posts the token and the CSRF field to /leases/free, which does the freeing.
    content = "<p>Free the token <strong>" + escapeHtml(token) + "</strong>, held by:</p><ul>" +
              holders +
              "</ul><p>Its client loses the token at once; the next grant may get it.</p>"
              "<form method=\"post\" action=\"/leases/free\">" + csrfField(viewer.csrfToken) +
              "<input type=\"hidden\" name=\"token\" value=\"" + escapeHtml(token) +
              "\"><button type=\"submit\" id=\"confirm-free\">Free the token</button> "
              "<a href=\"/leases\">Cancel</a></form>";
  }
  return framedPage("Free a token", viewer, Section::leases, content);
}

}  // namespace vorn::webadmin
