// The client side of the reliability tests, written from docs/protocol.md alone so that
// the server is checked against its documented protocol rather than against its own
// code: one new TCP connection to 127.0.0.1 per request, as real clients do, the
// request written byte for byte, every byte of the answer read until the server
// closes; the reply encoding, the grant and renewal texts; and a reader of the status
// page. Every wait is bounded. No shared state: any thread may use all of it at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rel {

// What came of one request.
struct Exchange {
  bool connected = false;  // the TCP connection was made
  bool closed = false;     // the server closed the connection (not our timeout)
  std::string bytes;       // every byte the server wrote
  double seconds = 0;      // from the start of the connect to the end of the reading
};

// Connects to 127.0.0.1:`port`, sends `request`, and reads until the server closes or
// `timeoutMs` (for the whole exchange) passes.
Exchange exchange(int port, const std::string& request, int timeoutMs = 15000);

// The body of `bytes` when they are one whole reply as the protocol describes it
// ("HTTP/1.0 200 OK", Content-Type text/html, a Content-Length that matches the body);
// nothing otherwise.
std::optional<std::string> replyBody(const std::string& bytes);

// Every byte that is not a letter, digit or one of "-._~" as %XX.
std::string urlEncode(std::string_view text);

// The reply encoding with the documented parameters (offset 173, step 59).
std::string encodeText(std::string_view text);
std::optional<std::string> decodeText(std::string_view encoded);

// FNV-1a, 32 bits.
std::uint32_t fnv1a(std::string_view text);

// The fields of a grant text.
struct Grant {
  std::string code;
  std::string serverVersion;
  std::string serverId;
  std::int64_t issuedAt = 0;
};

// The grant in an encoded reply body; nothing when the body is not an encoded grant
// text of five fields with the grant tag and a decimal time.
std::optional<Grant> parseGrant(const std::string& body);
// The grant code the server must send for `tokenId` (as stored: its first 8 bytes)
// when its date setting is day `dayNumber`.
std::string expectedGrantCode(const std::string& tokenId, std::int32_t dayNumber);

// Whole requests, HTTP/1.0, no headers.
std::string grantRequestV1(const std::string& tokenId, const std::string& login);
std::string grantRequestV2(const std::string& tokenId, const std::string& login,
                           const std::string& computer, const std::string& version);
std::string renewalRequest(const std::string& tokenId, const std::string& serverId,
                           std::int64_t issuedAt);
// The return of the lease that the renewal text names.
std::string returnRequest(const std::string& tokenId, const std::string& serverId,
                          std::int64_t issuedAt);
std::string probeRequest();
std::string statusPageRequest();

// One row of the status page's lease table, texts with the HTML escapes undone.
struct StatusRow {
  std::string token, computer, ip, login, version, expires;
};

struct StatusPage {
  long inUse = -1;
  long remaining = 0;
  std::vector<StatusRow> rows;
};

// Reads the status page; nothing when the page does not have its documented shape
// (the "N token(s) in use, remaining M." line, a row of six cells per lease).
std::optional<StatusPage> parseStatusPage(const std::string& html);

// The five HTML escapes the status page must apply to client texts (& < > " ').
std::string htmlEscape(std::string_view text);
// Undoes those five and &nbsp;.
std::string htmlUnescape(std::string_view text);

// The server's "Expire at" form of a time: local time as %m/%d/%y %H:%M:%S.
std::string expiryText(std::int64_t seconds);

}  // namespace rel
