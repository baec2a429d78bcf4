// The VORN client library: what an application links to borrow a licence token from a
// VORN token server and keep it. acquire() asks for a token and checks the grant that
// comes back, renew() keeps a lease alive, returnToken() hands the token back,
// probe() tells whether the server answers, and LeaseHolder does the renewing on a
// thread of its own for as long as it lives, and the return when it goes.
//
// It speaks the published client protocol over plain HTTP, one request per connection
// (libcurl on Linux, Winsock on Windows), and reports every answer, and every missing
// answer, as an Outcome. Nothing here throws on its own; failures come back as values.
// A Server may name several servers of one pool; a request then goes to the next of
// them while one cannot be reached (see Server).
//
// Threads: the free functions may be called from any thread at the same time; they
// share nothing but the transport's one-time initialisation and the memory of which
// server of each list answered last, which a lock of its own guards. A LeaseHolder is
// used from the thread that owns it; its renewal listener runs on the holder's own
// thread, its return listener on the thread that destroys it.
//
// Installed, this header is <vorn/client.h>, the same on Linux and Windows. It is this
// header alone: everything below is written over the library's C interface,
// <vorn/client_c.h>, which is all the shared library (libvornclient.so, vornclient.dll)
// exports, so that a program of any C++ compiler can use a library built by another.
// It includes only the standard library and that C header.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

// The header held the renewing thread itself before; what that took stays included, so
// that programs that used these without including them still compile.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client_c.h"

namespace vorn::client {

// Where the servers are and how long to wait for each.
//
// `url` names one server, "http://HOST:PORT", or several servers of one pool separated
// by commas, "http://a:8080,http://b:8080" (blanks around an address are ignored). The
// servers of a pool keep their tokens in one shared store and write the same server
// identifier into their grants, so each of them renews and takes back what another
// lent. A request goes to them in turn: first to the one that last answered a request
// for the same `url` in this process (the first listed until one has), then on down the
// list and round to the start. It moves on only when a server cannot be reached
// (unreachable) or closes without a reply (noReply), never after an answer: "no token
// free", a refusal or a reply not understood are the pool's answers, which the next
// server would only repeat. When no server answers, the result is the last one's, its
// detail telling what each did. Each server gets the timeouts below, so a request may
// take that long once for every server listed. An address that is not a plain HTTP one
// anywhere in the list is a badRequest, and nothing is sent.
//
// The list is written into `url`, not into a field of its own, so that Server keeps its
// layout, and the shared library its interface: an application built for one address
// runs unchanged, and takes a list wherever it takes an address today (a setting, an
// environment variable, a command-line argument).
struct Server {
  std::string url = "http://127.0.0.1:8080";  // "http://HOST:PORT[,http://HOST:PORT...]"
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds totalTimeout{15000};  // the whole request, connection included
};

enum class Outcome {
  ok,
  noTokenFree,    // every token is lent ("NOTOKEN")
  refused,        // the server requires another application version ("REFUSED")
  noReply,        // the server closed the connection without answering
  unreachable,    // no connection, or no answer within the timeouts
  notUnderstood,  // an answer that is not one the protocol allows here
  badRequest,     // the arguments cannot form a request the server serves; nothing was sent
};

// A short lower-case description ("no token free", "server unreachable", ...).
inline const char* describe(Outcome outcome);

// What to ask for.
struct GrantRequest {
  // The token identifier; the server keeps its first 8 bytes. It must not be empty and
  // those 8 bytes must not hold '-', which separates the fields of a renewal.
  std::string tokenId;
  std::string login;
  std::string computer;    // sent in protocol version 2 only
  std::string appVersion;  // sent in protocol version 2 only
  int protocolVersion = 2;  // 1 or 2
  // The server's date setting as a day count (days since 1970-01-01, rounded up; 0 when
  // the server has none). The grant code depends on it, so the code is checked only
  // when it is given; without it the code's form alone is checked.
  std::optional<std::int32_t> dayNumber;
};

// A token held: the five fields of the grant text, and what renewals need besides.
struct Grant {
  std::string tag;            // "VORNGRANT"
  std::string grantCode;      // 8 upper-case hexadecimal digits
  std::string serverVersion;
  std::string serverId;       // 8 characters
  std::string issuedAt;       // seconds since 1970 UTC, decimal, as the server wrote it
  std::string tokenId;        // as the server stored it: the first 8 bytes of the request's
  int protocolVersion = 2;    // renewals go in the version the grant was asked in
  std::string encoded;        // the reply body as received; decodeGrant() reads it back
};

struct AcquireResult {
  Outcome outcome = Outcome::notUnderstood;
  Grant grant;         // filled when outcome is ok
  std::string detail;  // why, when it is not ok (for people, not for programs)
};

struct Result {
  Outcome outcome = Outcome::notUnderstood;
  std::string detail;
};

struct ReturnResult {
  Outcome outcome = Outcome::notUnderstood;
  // With outcome ok: the server closed the connection without a reply, as a server
  // older than the return request does with a method word it does not know. The token
  // then comes back when its lease runs out (900 seconds after the last renewal, two
  // hours after a grant never renewed) instead of at once.
  bool leftToExpire = false;
  std::string detail;
};

// Asks for a token and checks the grant: outcome ok with the grant, noTokenFree,
// refused, noReply, unreachable, badRequest, or notUnderstood for any other answer
// (a body that is not an encoded grant, a wrong tag, a grant code that does not fit).
// A server that closed without a reply may have lent the token all the same; asking
// the next server is safe, since a grant to the same token identifier replaces the
// earlier lease in the pool instead of lending a second token.
// A token lent under a grant code that does not fit is handed back before the answer
// comes: renewed, so that its lease ends within 900 seconds even where the return
// cannot, and returned; the detail says how that went.
inline AcquireResult acquire(const Server& server, const GrantRequest& request);

// Sends the renewal of `grant`: ok when the server acknowledged it. The server
// acknowledges every renewal, found or not; see the protocol notes.
inline Result renew(const Server& server, const Grant& grant);

// Hands the token of `grant` back, so that the next client can have it at once: ok
// when the server acknowledged (it acknowledges every return, whether or not it still
// knew the lease; a lease granted again to the same identifier since `grant` stays).
// ok with leftToExpire when the server closed without a reply, as an older server
// does, and no other server of the list acknowledged; noReply never comes back from
// here. Otherwise unreachable, notUnderstood, or badRequest (nothing was sent) as for
// renew().
inline ReturnResult returnToken(const Server& server, const Grant& grant);

// Asks whether the server is up: ok when it acknowledged.
inline Result probe(const Server& server);

// Rebuilds a grant from an encoded grant text (Grant::encoded) and the token identifier
// it was granted to, checking it as acquire() does (without a day number). Returns false
// with the reason in `why` when it is not a grant.
inline bool decodeGrant(const std::string& encoded, const std::string& tokenId,
                        int protocolVersion, Grant& grant, std::string& why);

// Keeps a lease alive: renews it at once (a fresh lease otherwise stays lent for two
// hours after a program that dies without returning it; after a renewal the token
// comes back within 900 seconds), then every `renewEvery`, until the holder is
// destroyed. With several servers, it renews at the one that answered last, as every
// request does, so at the one that lent the token until that one stops answering.
// Destroying it stops the renewals at once, cancelling one in progress, and then
// returns the token (returnToken), waiting for each server's answer no longer than the
// connect timeout: a server that has taken the connection answers a return at once,
// and a program that ends should not hang on one that does not. When the return fails,
// the token comes back when its lease runs out. The holder cannot tell whether a
// renewal found the lease (the server does not say): a lease replaced by another grant
// to the same identifier is gone. The listeners are the application's code: an
// exception one of them throws ends neither the renewals nor the program (see
// Settings).
class LeaseHolder {
 public:
  // Well inside the 900-second lease: at 300 s, two renewals in a row may fail before
  // the lease runs out.
  static constexpr std::chrono::milliseconds defaultRenewEvery{300000};

  struct Settings {
    // How often to renew. A period of zero or below, which would renew without a pause,
    // is taken as defaultRenewEvery (renewEvery() tells the period in use).
    std::chrono::milliseconds renewEvery = defaultRenewEvery;
    // Whether the first renewal goes out at once, as it should after a grant. A caller
    // that has just renewed the grant itself sets it false: the first renewal then
    // waits for the period, as the later ones do.
    bool renewAtOnce = true;
    // Called after every renewal attempt with its result, on the holder's thread. It must
    // not destroy the holder. An exception it throws is caught there and counted in
    // Stats (listenerFailures); the renewals go on.
    std::function<void(const Result&)> onRenewal;
    // Called once with the result of the return, on the thread that destroys the holder.
    // An exception it throws is caught and dropped: the holder is going, and there is
    // no one left to tell.
    std::function<void(const ReturnResult&)> onReturn;
  };

  struct Stats {
    std::uint64_t attempts = 0;
    std::uint64_t failures = 0;        // attempts whose outcome was not ok
    std::uint64_t failuresInARow = 0;  // since the last acknowledged renewal
    Outcome lastFailure = Outcome::ok;  // ok while none failed
    std::string lastFailureDetail;
    std::uint64_t listenerFailures = 0;  // calls of onRenewal that ended in an exception
    std::string lastListenerFailure;     // what the last of them threw, in words
  };

  // Starts renewing `grant`, one that acquire() returned. Throws std::bad_alloc when
  // the library could not start the holder.
  LeaseHolder(Server server, Grant grant, Settings settings);
  ~LeaseHolder();
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  // Acquires a token and returns a holder keeping it, or null; `result` tells why.
  static std::unique_ptr<LeaseHolder> acquire(const Server& server, const GrantRequest& request,
                                              Settings settings, AcquireResult& result);

  const Grant& grant() const { return grant_; }
  // The period between renewals: Settings::renewEvery, or the default in its place.
  std::chrono::milliseconds renewEvery() const;
  Stats stats() const;

 private:
  static const char* renewed(void* holder, const vorn_reply* reply);
  static void returned(void* holder, const vorn_reply* reply);

  const Grant grant_;
  const Settings settings_;
  // What the renewal listener last threw, in words; written on the holder's thread
  // only, and copied by the library before the next renewal.
  std::string listenerFailure_;
  vorn_lease_holder* holder_ = nullptr;
};

// ---------------------------------------------------------------------------------
// How the declarations above are written over the C interface. Nothing below is the
// application's to call.

static_assert(static_cast<int>(Outcome::ok) == VORN_OK &&
                  static_cast<int>(Outcome::noTokenFree) == VORN_NO_TOKEN_FREE &&
                  static_cast<int>(Outcome::refused) == VORN_REFUSED &&
                  static_cast<int>(Outcome::noReply) == VORN_NO_REPLY &&
                  static_cast<int>(Outcome::unreachable) == VORN_UNREACHABLE &&
                  static_cast<int>(Outcome::notUnderstood) == VORN_NOT_UNDERSTOOD &&
                  static_cast<int>(Outcome::badRequest) == VORN_BAD_REQUEST,
              "Outcome and the C interface's outcomes are one list");

namespace c_interface {

// The C view of a Server; it points into `server`, which must outlive it.
inline vorn_server serverOf(const Server& server) {
  return {server.url.c_str(), static_cast<std::int64_t>(server.connectTimeout.count()),
          static_cast<std::int64_t>(server.totalTimeout.count())};
}

inline vorn_grant grantOf(const Grant& grant) {
  return {grant.tag.c_str(),      grant.grantCode.c_str(), grant.serverVersion.c_str(),
          grant.serverId.c_str(), grant.issuedAt.c_str(),  grant.tokenId.c_str(),
          grant.protocolVersion,  grant.encoded.c_str()};
}

inline Grant grantOf(const vorn_grant& grant) {
  Grant result;
  result.tag = grant.tag;
  result.grantCode = grant.grant_code;
  result.serverVersion = grant.server_version;
  result.serverId = grant.server_id;
  result.issuedAt = grant.issued_at;
  result.tokenId = grant.token_id;
  result.protocolVersion = grant.protocol_version;
  result.encoded = grant.encoded;
  return result;
}

// A reply of the library, freed when this goes.
struct Reply {
  explicit Reply(vorn_reply* reply) : reply(reply) {}
  ~Reply() { vorn_reply_free(reply); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  vorn_reply* const reply;
};

constexpr char noMemory[] = "the client library could not allocate its answer";

inline Result resultOf(const vorn_reply* reply) {
  if (reply == nullptr) return {Outcome::notUnderstood, noMemory};
  return {static_cast<Outcome>(vorn_reply_outcome(reply)), vorn_reply_detail(reply)};
}

inline ReturnResult returnResultOf(const vorn_reply* reply) {
  ReturnResult result;
  const Result plain = resultOf(reply);
  result.outcome = plain.outcome;
  result.detail = plain.detail;
  result.leftToExpire = reply != nullptr && vorn_reply_left_to_expire(reply) != 0;
  return result;
}

}  // namespace c_interface

inline const char* describe(Outcome outcome) {
  return vorn_describe(static_cast<int>(outcome));
}

inline AcquireResult acquire(const Server& server, const GrantRequest& request) {
  const vorn_server where = c_interface::serverOf(server);
  vorn_grant_request asked = {request.tokenId.c_str(), request.login.c_str(),
                              request.computer.c_str(), request.appVersion.c_str(),
                              request.protocolVersion, request.dayNumber ? 1 : 0,
                              request.dayNumber.value_or(0)};
  const c_interface::Reply reply(vorn_acquire(&where, &asked));
  AcquireResult result;
  const Result plain = c_interface::resultOf(reply.reply);
  result.outcome = plain.outcome;
  result.detail = plain.detail;
  if (const vorn_grant* grant = vorn_reply_grant(reply.reply)) {
    result.grant = c_interface::grantOf(*grant);
  }
  return result;
}

inline Result renew(const Server& server, const Grant& grant) {
  const vorn_server where = c_interface::serverOf(server);
  const vorn_grant held = c_interface::grantOf(grant);
  const c_interface::Reply reply(vorn_renew(&where, &held));
  return c_interface::resultOf(reply.reply);
}

inline ReturnResult returnToken(const Server& server, const Grant& grant) {
  const vorn_server where = c_interface::serverOf(server);
  const vorn_grant held = c_interface::grantOf(grant);
  const c_interface::Reply reply(vorn_return_token(&where, &held));
  return c_interface::returnResultOf(reply.reply);
}

inline Result probe(const Server& server) {
  const vorn_server where = c_interface::serverOf(server);
  const c_interface::Reply reply(vorn_probe(&where));
  return c_interface::resultOf(reply.reply);
}

inline bool decodeGrant(const std::string& encoded, const std::string& tokenId,
                        int protocolVersion, Grant& grant, std::string& why) {
  const c_interface::Reply reply(
      vorn_decode_grant(encoded.c_str(), tokenId.c_str(), protocolVersion));
  const vorn_grant* decoded = vorn_reply_grant(reply.reply);
  if (decoded == nullptr) {
    why = c_interface::resultOf(reply.reply).detail;
    return false;
  }
  grant = c_interface::grantOf(*decoded);
  return true;
}

inline LeaseHolder::LeaseHolder(Server server, Grant grant, Settings settings)
    : grant_(std::move(grant)), settings_(std::move(settings)) {
  const vorn_server where = c_interface::serverOf(server);
  const vorn_grant held = c_interface::grantOf(grant_);
  const vorn_lease_settings lease = {
      static_cast<std::int64_t>(settings_.renewEvery.count()), settings_.renewAtOnce ? 1 : 0,
      settings_.onRenewal ? &LeaseHolder::renewed : nullptr,
      settings_.onReturn ? &LeaseHolder::returned : nullptr, this};
  holder_ = vorn_lease_holder_start(&where, &held, &lease);
  if (holder_ == nullptr) throw std::bad_alloc();
}

inline LeaseHolder::~LeaseHolder() { vorn_lease_holder_stop(holder_); }

inline std::unique_ptr<LeaseHolder> LeaseHolder::acquire(const Server& server,
                                                         const GrantRequest& request,
                                                         Settings settings,
                                                         AcquireResult& result) {
  result = vorn::client::acquire(server, request);
  if (result.outcome != Outcome::ok) return nullptr;
  return std::make_unique<LeaseHolder>(server, result.grant, std::move(settings));
}

inline std::chrono::milliseconds LeaseHolder::renewEvery() const {
  return std::chrono::milliseconds(vorn_lease_holder_renew_every_ms(holder_));
}

inline LeaseHolder::Stats LeaseHolder::stats() const {
  vorn_lease_stats counted{};
  if (vorn_lease_holder_stats(holder_, &counted) == 0) throw std::bad_alloc();
  Stats stats;
  stats.attempts = counted.attempts;
  stats.failures = counted.failures;
  stats.failuresInARow = counted.failures_in_a_row;
  stats.lastFailure = static_cast<Outcome>(counted.last_failure);
  stats.listenerFailures = counted.listener_failures;
  try {
    stats.lastFailureDetail = counted.last_failure_detail;
    stats.lastListenerFailure = counted.last_listener_failure;
  } catch (...) {
    vorn_lease_stats_clear(&counted);
    throw;
  }
  vorn_lease_stats_clear(&counted);
  return stats;
}

// The listeners are the application's code, and no exception may pass into the
// library: what the renewal listener throws is handed over in words, and counted there.
inline const char* LeaseHolder::renewed(void* holder, const vorn_reply* reply) {
  auto* self = static_cast<LeaseHolder*>(holder);
  try {
    self->settings_.onRenewal(c_interface::resultOf(reply));
    return nullptr;
  } catch (const std::exception& thrown) {
    try {
      self->listenerFailure_ = thrown.what();
      if (self->listenerFailure_.empty()) return "an exception without a message";
      return self->listenerFailure_.c_str();
    } catch (...) {
      return "an exception whose message could not be kept";
    }
  } catch (...) {
    return "an exception that is no std::exception";
  }
}

inline void LeaseHolder::returned(void* holder, const vorn_reply* reply) {
  auto* self = static_cast<LeaseHolder*>(holder);
  try {
    self->settings_.onReturn(c_interface::returnResultOf(reply));
  } catch (...) {
    // The holder is going: there is no one left to tell.
  }
}

}  // namespace vorn::client
