// The four requests a client sends, the servers each goes to in turn, and how each
// answer is read.
#include <atomic>
#include <string>
#include <vector>

#include "tools/client/client_core.h"
#include "tools/client/http_exchange.h"
#include "tools/client/protocol_text.h"
#include "tools/client/server_list.h"
#include "tools/client/vorn_client.h"

namespace vorn::client::core {
namespace {

constexpr char tokenPath[] = "/vorn/token";
constexpr char probePath[] = "/vorn/probe";

HttpTimeouts timeoutsOf(const Server& server) {
  return {server.connectTimeout, server.totalTimeout};
}

// A result for a request that got no usable HTTP reply, or for a reply whose status is
// not 200 (the server answers everything it serves with 200). Returns false when the
// reply is a 200 reply whose body must be read.
bool transportResult(const HttpReply& reply, Result& result) {
  switch (reply.status) {
    case HttpReply::Status::answered:
      if (reply.httpCode == 200) return false;
      result = {Outcome::notUnderstood, "HTTP status " + std::to_string(reply.httpCode)};
      return true;
    case HttpReply::Status::noReply:
    case HttpReply::Status::cancelled:
      result = {Outcome::noReply, reply.detail};
      return true;
    case HttpReply::Status::unreachable:
      result = {Outcome::unreachable, reply.detail};
      return true;
    case HttpReply::Status::badAddress:
      result = {Outcome::badRequest, "not a server address: " + reply.detail};
      return true;
    case HttpReply::Status::failed:
      break;
  }
  result = {Outcome::notUnderstood, reply.detail};
  return true;
}

// A short, printable quotation of a body that was not understood.
std::string quoted(const std::string& body) {
  std::string text;
  for (char c : body.substr(0, 40)) {
    text += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return "\"" + text + (body.size() > 40 ? "...\"" : "\"");
}

std::string grantTarget(const GrantRequest& request) {
  const std::string tokenId = urlEscape(request.tokenId);
  const std::string login = urlEscape(request.login);
  if (request.protocolVersion == 1) {
    // Version 1 names the token identifier "computer".
    return std::string(tokenPath) + "?computer=" + tokenId + "&login=" + login;
  }
  return std::string(tokenPath) + "?2&token=" + tokenId + "&login=" + login +
         "&computer=" + urlEscape(request.computer) + "&version=" + urlEscape(request.appVersion);
}

// Why `tokenId` cannot be granted and renewed, or "" when it can.
std::string tokenIdProblem(const std::string& tokenId) {
  const std::string stored = storedTokenId(tokenId);
  if (stored.empty()) return "the token identifier is empty";
  if (stored.find(fieldSeparator) != std::string::npos) {
    return "the token identifier's first 8 bytes hold '-', which no renewal could carry";
  }
  return "";
}

// Why no renewal text of `grant` can be sent, or "" when one can.
std::string renewalProblem(const Grant& grant) {
  const std::string problem = tokenIdProblem(grant.tokenId);
  if (!problem.empty()) return problem;
  if (grant.protocolVersion != 1 && grant.protocolVersion != 2) {
    return "protocol version " + std::to_string(grant.protocolVersion) + " is not 1 or 2";
  }
  return "";
}

// The request target that carries the renewal text of `grant`, as a renewal and a
// return do.
std::string renewalTarget(const Grant& grant) {
  const std::string encoded = encodeText(renewalTextFor(grant));
  return grant.protocolVersion == 1 ? std::string(tokenPath) + "?" + encoded
                                    : std::string(tokenPath) + "?2&" + encoded;
}

// Hands back a token that was lent but will not be used (its grant is not the one
// asked for), and says how that went, for a result's detail. Renewed first: should the
// return not reach the server, or the server be too old to take tokens back, the lease
// then runs out 900 seconds from now instead of two hours.
std::string giveBack(const Server& server, const Grant& grant) {
  const Result renewed = core::renew(server, grant);
  const ReturnResult returned = core::returnToken(server, grant);
  if (returned.outcome == Outcome::ok && !returned.leftToExpire) return "; the token was returned";
  if (renewed.outcome == Outcome::ok) return "; the token returns to the pool within 900 s";
  return "; the token could not be handed back (" + std::string(core::describe(renewed.outcome)) +
         ") and returns to the pool within two hours";
}

// Whether a request that had `outcome` at one server goes on to the next of the list:
// only when that server could not be reached or closed without a reply. An answer is
// the pool's, which another server of it would only repeat.
bool movesOn(Outcome outcome) {
  return outcome == Outcome::unreachable || outcome == Outcome::noReply;
}

// Sends one request to the servers of `server` in turn until one answers, starting at
// the one that answered last: `send(base)` sends it to the server at address `base` and
// reads what came into a result. Returns the first answer; when none came, the result
// of the last server tried, its detail telling what each server did; badRequest, with
// nothing sent, when an address of the list is not a plain HTTP one. Once `cancel` is
// true, the request goes to no further server.
template <typename ResultOfRequest, typename Send>
ResultOfRequest sendInTurn(const Server& server, const Send& send,
                           const std::atomic<bool>* cancel = nullptr) {
  ResultOfRequest result;
  std::vector<std::string> bases;
  if (!serverAddresses(server.url, bases, result.detail)) {
    result.outcome = Outcome::badRequest;
    return result;
  }
  const bool several = bases.size() > 1;
  const std::size_t first = firstServerToTry(server.url, bases.size());
  std::string missed;
  for (std::size_t turn = 0; turn < bases.size(); ++turn) {
    const std::size_t position = (first + turn) % bases.size();
    result = send(bases[position]);
    if (!movesOn(result.outcome)) {
      // A bad address is the transport's verdict; the server has not said a word.
      if (several && result.outcome != Outcome::badRequest) {
        noteServerAnswered(server.url, position);
      }
      return result;
    }
    if (several) {
      if (!missed.empty()) missed += "; ";
      missed += bases[position] + ": " + core::describe(result.outcome);
      if (!result.detail.empty()) missed += " (" + result.detail + ")";
    }
    if (cancel != nullptr && cancel->load()) break;
  }
  if (several) result.detail = missed;
  return result;
}

// A grant asked for at the server at `base`, its answer read and its grant checked as
// far as that can be done without the day number.
AcquireResult grantFrom(const std::string& base, const Server& server,
                        const GrantRequest& request) {
  AcquireResult result;
  const HttpReply reply = httpExchange("GRANT", base + grantTarget(request), timeoutsOf(server));
  Result failure;
  if (transportResult(reply, failure)) {
    result.outcome = failure.outcome;
    result.detail = failure.detail;
    return result;
  }
  if (reply.body == noTokenReply) {
    result.outcome = Outcome::noTokenFree;
    return result;
  }
  if (reply.body == refusedReply) {
    result.outcome = Outcome::refused;
    return result;
  }
  std::string why;
  if (!core::decodeGrant(reply.body, request.tokenId, request.protocolVersion, result.grant, why)) {
    result.outcome = Outcome::notUnderstood;
    result.detail = why;
    result.grant = Grant();
    return result;
  }
  result.outcome = Outcome::ok;
  return result;
}

}  // namespace

const char* describe(Outcome outcome) {
  switch (outcome) {
    case Outcome::ok: return "ok";
    case Outcome::noTokenFree: return "no token free";
    case Outcome::refused: return "refused: the server requires another application version";
    case Outcome::noReply: return "the server closed the connection without a reply";
    case Outcome::unreachable: return "server unreachable";
    case Outcome::notUnderstood: return "reply not understood";
    case Outcome::badRequest: return "bad request";
  }
  return "unknown outcome";
}

AcquireResult acquire(const Server& server, const GrantRequest& request) {
  std::string problem = tokenIdProblem(request.tokenId);
  if (request.protocolVersion != 1 && request.protocolVersion != 2) {
    problem = "protocol version " + std::to_string(request.protocolVersion) + " is not 1 or 2";
  }
  if (!problem.empty()) {
    AcquireResult result;
    result.outcome = Outcome::badRequest;
    result.detail = problem;
    return result;
  }

  // A grant whose reply never came may have been made all the same. Asking the next
  // server again is safe: the new grant to the same identifier replaces that lease in
  // the pool, so no second token is lent.
  AcquireResult result = sendInTurn<AcquireResult>(
      server, [&](const std::string& base) { return grantFrom(base, server, request); });
  if (result.outcome != Outcome::ok || !request.dayNumber) return result;

  const Grant& grant = result.grant;
  const std::string expected = grantCodeFor(*request.dayNumber, grant.tokenId);
  if (grant.grantCode == expected) return result;
  result.outcome = Outcome::notUnderstood;
  result.detail = "grant code " + grant.grantCode + " is not the one for token " +
                  grant.tokenId + " on day " + std::to_string(*request.dayNumber) + " (" +
                  expected + ")" + giveBack(server, grant);
  result.grant = Grant();
  return result;
}

bool decodeGrant(const std::string& encoded, const std::string& tokenId, int protocolVersion,
                 Grant& grant, std::string& why) {
  std::string text;
  if (encoded.empty() || !decodeText(encoded, text)) {
    why = "not an encoded grant: " + quoted(encoded);
    return false;
  }
  if (!parseGrantText(text, grant, why)) return false;
  grant.tokenId = storedTokenId(tokenId);
  grant.protocolVersion = protocolVersion;
  grant.encoded = encoded;
  return true;
}

Result sendRenewal(const Server& server, const Grant& grant, const std::atomic<bool>* cancel,
                   bool& cancelled) {
  cancelled = false;
  const std::string problem = renewalProblem(grant);
  if (!problem.empty()) return {Outcome::badRequest, problem};

  const std::string target = renewalTarget(grant);
  return sendInTurn<Result>(
      server,
      [&](const std::string& base) -> Result {
        const HttpReply reply = httpExchange("RENEW", base + target, timeoutsOf(server), cancel);
        cancelled = reply.status == HttpReply::Status::cancelled;
        Result result;
        if (transportResult(reply, result)) return result;
        if (reply.body != ackReply) {
          return {Outcome::notUnderstood, "renewal answered " + quoted(reply.body)};
        }
        return {Outcome::ok, ""};
      },
      cancel);
}

Result renew(const Server& server, const Grant& grant) {
  bool cancelled = false;
  return sendRenewal(server, grant, nullptr, cancelled);
}

ReturnResult returnToken(const Server& server, const Grant& grant) {
  ReturnResult result;
  const std::string problem = renewalProblem(grant);
  if (!problem.empty()) {
    result.outcome = Outcome::badRequest;
    result.detail = problem;
    return result;
  }

  // A server older than the return request drops the method word it does not know
  // without a reply; the lease then runs out by itself. A server that fails closes so
  // too, though, and the next server of a pool may take the token back at once: the
  // return goes on, and counts as left to expire only when no server acknowledged.
  const std::string target = renewalTarget(grant);
  std::string closedWithoutReply;
  result = sendInTurn<ReturnResult>(server, [&](const std::string& base) {
    ReturnResult one;
    const HttpReply reply = httpExchange("RETURN", base + target, timeoutsOf(server));
    if (reply.status == HttpReply::Status::noReply && closedWithoutReply.empty()) {
      closedWithoutReply = reply.detail.empty() ? "closed without a reply" : reply.detail;
    }
    Result failure;
    if (transportResult(reply, failure)) {
      one.outcome = failure.outcome;
      one.detail = failure.detail;
    } else if (reply.body != ackReply) {
      one.outcome = Outcome::notUnderstood;
      one.detail = "return answered " + quoted(reply.body);
    } else {
      one.outcome = Outcome::ok;
    }
    return one;
  });
  if (!closedWithoutReply.empty() && movesOn(result.outcome)) {
    result.outcome = Outcome::ok;
    result.leftToExpire = true;
    result.detail = closedWithoutReply;
  }
  return result;
}

Result probe(const Server& server) {
  return sendInTurn<Result>(server, [&](const std::string& base) -> Result {
    const HttpReply reply = httpExchange("GET", base + probePath, timeoutsOf(server));
    Result result;
    if (transportResult(reply, result)) return result;
    if (reply.body != ackReply) return {Outcome::notUnderstood, "probe answered " + quoted(reply.body)};
    return {Outcome::ok, ""};
  });
}

}  // namespace vorn::client::core
