// The documented client protocol and a bounded raw HTTP exchange, for the reliability
// tests.
#include "tests/reliability/http_client.h"
#include "tokens/grant_text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace rel {
namespace {

constexpr int encodingOffset = 173;
constexpr int encodingStep = 59;

using Clock = std::chrono::steady_clock;

// Clamps a passed deadline to 0 rather than a negative count, because poll treats a negative
// timeout as "wait forever" while 0 returns at once.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd` until `deadline`. Returns the revents, 0 on timeout.
short waitFor(int fd, short events, Clock::time_point deadline) {
  // The timeout is worked out again on each pass, so a poll cut short by a signal resumes with
  // only the time left and the overall deadline still holds.
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    // A poll error other than EINTR also gives 0, so callers treat it as a timeout.
    return n > 0 ? p.revents : 0;
  }
}

// Splits on every separator and keeps empty fields. For example "a-b" gives ["a","b"], "a-" gives
// ["a",""] and "" gives [""]. On the last field, end is npos, and substr then takes the rest of
// the text.
std::vector<std::string> splitOn(const std::string& text, char separator) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    fields.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

// Accepts only ASCII digits: no sign, no spaces, and the empty string is rejected.
bool isDecimal(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// One deadline, fixed here, bounds the connect, the send and the receive together, so timeoutMs is
// the limit for the whole exchange rather than for each step.
Exchange exchange(int port, const std::string& request, int timeoutMs) {
  Exchange result;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(timeoutMs);
  // Close-on-exec: a server program the test starts must not inherit client sockets.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // If the socket cannot be made, the result has connected false and seconds 0.
  if (fd < 0) return result;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a non-blocking socket the connect normally reports EINPROGRESS. Completion shows as
  // writability, and SO_ERROR then tells whether the handshake succeeded or was refused.
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!connected && errno == EINPROGRESS) {
    int error = 0;
    socklen_t length = sizeof error;
    connected = (waitFor(fd, POLLOUT, deadline) & POLLOUT) != 0 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  result.connected = connected;
  if (connected) {
    std::size_t sent = 0;
    // Loops because send may take only part of the request. MSG_NOSIGNAL turns a peer that has
    // closed into an EPIPE error instead of a SIGPIPE, which would end the test process.
    while (sent < request.size()) {
      const ssize_t n =
          ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        // Running out of time while sending stops the sending but not the reading, so any answer
        // already written is still collected.
        if (waitFor(fd, POLLOUT, deadline) == 0) break;
      } else {
        // A server that refuses the rest of a long request may still have answered.
        break;
      }
    }
    // Reading happens even after an incomplete send. The loop ends on EOF, a reset or the
    // deadline, and only the first two set closed.
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        result.bytes.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        result.closed = true;
        break;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN) {
        if (waitFor(fd, POLLIN, deadline) == 0) break;
      } else {
        // A reset also ends the answer: the server is gone from this connection.
        result.closed = true;
        break;
      }
    }
  }
  ::close(fd);
  // Measured whether or not the connection was made, so a failed connect still reports how long it
  // took.
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

// The head keeps the CRLF of its last line (headEnd + 2), so each header can be looked up as
// "\r\n<name>: <value>\r\n". Content-Type must be exactly text/html, with no parameters. The
// length must equal the body's size, so "OK" needs "Content-Length: 2" and nothing after it.
std::optional<std::string> replyBody(const std::string& bytes) {
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  const std::string head = bytes.substr(0, headEnd + 2);
  std::string body = bytes.substr(headEnd + 4);
  // rfind from position 0 only matches at the start, so the status line must be the first line.
  if (head.rfind("HTTP/1.0 200 OK\r\n", 0) != 0) return std::nullopt;
  if (head.find("\r\nContent-Type: text/html\r\n") == std::string::npos) return std::nullopt;
  if (head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") ==
      std::string::npos) {
    return std::nullopt;
  }
  return body;
}

// Each byte is read as unsigned, so high bytes become two hex digits. For example a space gives
// %20 and byte 0xC3 gives %C3.
std::string urlEncode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
        b == '-' || b == '.' || b == '_' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

// XORs each byte with a key that depends only on its position, then writes the high nibble as
// 'A'..'P' and the low nibble as 'a'..'p'. The output is therefore letters only and twice the
// input's length. For example 'O' (0x4F) at position 0 uses key 173 (0xAD), gives 0xE2, and
// becomes "Oc".
std::string encodeText(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Keys repeat every 256 positions: position 0 uses 173, 1 uses 232, 2 uses 35.
    const int key = (encodingOffset + static_cast<int>(i % 256) * encodingStep) % 256;
    const int mixed = static_cast<unsigned char>(text[i]) ^ key;
    out += static_cast<char>('A' + (mixed >> 4));
    out += static_cast<char>('a' + (mixed & 15));
  }
  return out;
}

// Rejects an odd length or any letter outside the two ranges. An empty input decodes to an empty
// string, and the XOR with the same positional key undoes encodeText.
std::optional<std::string> decodeText(std::string_view encoded) {
  if (encoded.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < encoded.size() / 2; ++i) {
    const char upper = encoded[2 * i];
    const char lower = encoded[2 * i + 1];
    if (upper < 'A' || upper > 'P' || lower < 'a' || lower > 'p') return std::nullopt;
    const int mixed = (upper - 'A') * 16 + (lower - 'a');
    const int key = (encodingOffset + static_cast<int>(i % 256) * encodingStep) % 256;
    out += static_cast<char>(mixed ^ key);
  }
  return out;
}

// The 32-bit FNV-1a offset basis and prime. The unsigned multiply wraps modulo 2^32.
std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

// Fields are split on '-', so a field that itself contains '-' changes the count and the grant is
// rejected. The decimal check comes before stoll, so malformed times return nothing rather than
// throwing.
std::optional<Grant> parseGrant(const std::string& body) {
  const std::optional<std::string> text = decodeText(body);
  if (!text) return std::nullopt;
  const std::vector<std::string> fields = splitOn(*text, '-');
  if (fields.size() != 5 || fields[0] != "VORNGRANT" || !isDecimal(fields[4])) {
    return std::nullopt;
  }
  Grant grant;
  grant.code = fields[1];
  grant.serverVersion = fields[2];
  grant.serverId = fields[3];
  grant.issuedAt = std::stoll(fields[4]);
  return grant;
}

// Hashes "4.2.<day>.<first 8 bytes of the id>". An id shorter than 8 bytes is used whole. The hash
// is written as 8 zero-padded uppercase hex digits, and code holds those 8 plus the terminator.
std::string expectedGrantCode(const std::string& tokenId, std::int32_t dayNumber) {
  const std::string hashed =
      "4.2." + std::to_string(dayNumber) + "." + tokenId.substr(0, 8);
  char code[9];
  std::snprintf(code, sizeof code, "%08X", fnv1a(hashed));
  return code;
}

std::string grantRequestV1(const std::string& tokenId, const std::string& login) {
  return "GRANT /vorn/token?computer=" + urlEncode(tokenId) + "&login=" + urlEncode(login) +
         " HTTP/1.0\r\n\r\n";
}

std::string grantRequestV2(const std::string& tokenId, const std::string& login,
                           const std::string& computer, const std::string& version) {
  return "GRANT /vorn/token?2&token=" + urlEncode(tokenId) + "&login=" + urlEncode(login) +
         "&computer=" + urlEncode(computer) + "&version=" + urlEncode(version) +
         " HTTP/1.0\r\n\r\n";
}

// The fields are joined with '-' and encoded. The encoding yields only letters, so the text goes
// after '?' without URL escaping.
std::string renewalRequest(const std::string& tokenId, const std::string& serverId,
                           std::int64_t issuedAt) {
  const std::string text = "VORNRENEW-" + tokenId.substr(0, 8) + "-VORN_v1.0.0-" + serverId +
                           "-" + std::to_string(issuedAt);
  return "RENEW /vorn/token?" + encodeText(text) + " HTTP/1.0\r\n\r\n";
}

std::string returnRequest(const std::string& tokenId, const std::string& serverId,
                          std::int64_t issuedAt) {
  // Swaps the leading "RENEW" for "RETURN" and keeps the rest of the renewal request unchanged.
  return "RETURN" + renewalRequest(tokenId, serverId, issuedAt).substr(std::string("RENEW").size());
}

std::string probeRequest() { return "GET /vorn/probe HTTP/1.0\r\n\r\n"; }

std::string statusPageRequest() { return "GET / HTTP/1.0\r\n\r\n"; }

// Finds the fixed middle text, walks back over the digits before it for N, and takes M up to the
// next '.'. For "3 token(s)  in use, remaining 397." this gives inUse 3 and remaining 397. stol's
// exceptions on unusable text become nullopt.
std::optional<StatusPage> parseStatusPage(const std::string& html) {
  StatusPage page;
  // "<N> token(s)  in use, remaining <M>."
  const std::string middle = " token(s)  in use, remaining ";
  const std::size_t countsAt = html.find(middle);
  if (countsAt == std::string::npos) return std::nullopt;
  std::size_t digitsStart = countsAt;
  while (digitsStart > 0 && html[digitsStart - 1] >= '0' && html[digitsStart - 1] <= '9') {
    --digitsStart;
  }
  const std::size_t remainingStart = countsAt + middle.size();
  const std::size_t remainingEnd = html.find('.', remainingStart);
  // No digits directly before the middle text means the count is absent.
  if (digitsStart == countsAt || remainingEnd == std::string::npos) return std::nullopt;
  try {
    page.inUse = std::stol(html.substr(digitsStart, countsAt - digitsStart));
    page.remaining = std::stol(html.substr(remainingStart, remainingEnd - remainingStart));
  } catch (const std::exception&) {
    return std::nullopt;
  }

  const std::string header = "<th>Expire at</th></tr>";
  std::size_t at = html.find(header);
  // A page without the lease table is accepted only when it reports no tokens in use.
  if (at == std::string::npos) {
    if (page.inUse != 0) return std::nullopt;
    return page;
  }
  at += header.size();
  const std::size_t tableEnd = html.find("</table>", at);
  if (tableEnd == std::string::npos) return std::nullopt;
  // Walks the rows between the header and "</table>". A "<tr>" found past the table end stops the
  // walk, but a row whose "</tr>" lies past it fails the page.
  while (at < tableEnd) {
    const std::size_t rowStart = html.find("<tr>", at);
    if (rowStart == std::string::npos || rowStart > tableEnd) break;
    const std::size_t rowEnd = html.find("</tr>", rowStart);
    if (rowEnd == std::string::npos || rowEnd > tableEnd) return std::nullopt;
    std::vector<std::string> cells;
    std::size_t cell = rowStart;
    // The cell search starts at the row start, and the cell < rowEnd check keeps it within this
    // row. Each row must have exactly six cells.
    while ((cell = html.find("<td>", cell)) != std::string::npos && cell < rowEnd) {
      const std::size_t cellEnd = html.find("</td>", cell);
      if (cellEnd == std::string::npos || cellEnd > rowEnd) return std::nullopt;
      cells.push_back(htmlUnescape(std::string_view(html).substr(cell + 4, cellEnd - cell - 4)));
      // Skips past "</td>" (5 characters) to look for the next cell.
      cell = cellEnd + 5;
    }
    if (cells.size() != 6) return std::nullopt;
    page.rows.push_back({cells[0], cells[1], cells[2], cells[3], cells[4], cells[5]});
    at = rowEnd + 5;
  }
  return page;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Works in a single pass, so "&amp;lt;" becomes "&lt;", not "<". An '&' that starts none of the
// listed entities is copied as it is.
std::string htmlUnescape(std::string_view text) {
  static const std::pair<std::string_view, std::string_view> entities[] = {
      {"&amp;", "&"},  {"&lt;", "<"},   {"&gt;", ">"},
      {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", "\xC2\xA0"}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, plain] : entities) {
        if (text.substr(i, entity.size()) == entity) {
          out += plain;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// localtime_r fills a caller-owned tm, so concurrent calls do not share the static buffer that
// localtime uses. The year has two digits.
std::string expiryText(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&time, &local);
  char buffer[64];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%m/%d/%y %H:%M:%S", &local);
  return std::string(buffer, length);
}

}  // namespace rel
