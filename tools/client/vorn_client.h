// The VORN client library: what an application links to borrow a licence token from a
// VORN token server and keep it. acquire() asks for a token and checks the grant that
// comes back, renew() keeps a lease alive, returnToken() hands the token back,
// probe() tells whether the server answers, and LeaseHolder does the renewing on a
// thread of its own for as long as it lives, and the return when it goes.
//
// It speaks the published client protocol over plain HTTP (libcurl), one request per
// connection, and reports every answer, and every missing answer, as an Outcome. Nothing
// here throws on its own; failures come back as values. A Server may name several
// servers of one pool; a request then goes to the next of them while one cannot be
// reached (see Server).
//
// Threads: the free functions may be called from any thread at the same time; they
// share nothing but libcurl's one-time initialisation and the memory of which server
// of each list answered last, which a lock of its own guards. A LeaseHolder is used from
// the thread that owns it; its renewal listener runs on the holder's own thread, its
// return listener on the thread that destroys it.
//
// Installed, this header is <vorn/client.h>: it includes only the standard library, and
// what it declares is what the shared library exports (vornclient.map).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
const char* describe(Outcome outcome);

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
AcquireResult acquire(const Server& server, const GrantRequest& request);

// Sends the renewal of `grant`: ok when the server acknowledged it. The server
// acknowledges every renewal, found or not; see the protocol notes.
Result renew(const Server& server, const Grant& grant);

// Hands the token of `grant` back, so that the next client can have it at once: ok
// when the server acknowledged (it acknowledges every return, whether or not it still
// knew the lease; a lease granted again to the same identifier since `grant` stays).
// ok with leftToExpire when the server closed without a reply, as an older server
// does, and no other server of the list acknowledged; noReply never comes back from
// here. Otherwise unreachable, notUnderstood, or badRequest (nothing was sent) as for
// renew().
ReturnResult returnToken(const Server& server, const Grant& grant);

// Asks whether the server is up: ok when it acknowledged.
Result probe(const Server& server);

// Rebuilds a grant from an encoded grant text (Grant::encoded) and the token identifier
// it was granted to, checking it as acquire() does (without a day number). Returns false
// with the reason in `why` when it is not a grant.
bool decodeGrant(const std::string& encoded, const std::string& tokenId, int protocolVersion,
                 Grant& grant, std::string& why);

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

  // Starts renewing `grant`, one that acquire() returned.
  LeaseHolder(Server server, Grant grant, Settings settings);
  ~LeaseHolder();
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  // Acquires a token and returns a holder keeping it, or null; `result` tells why.
  static std::unique_ptr<LeaseHolder> acquire(const Server& server, const GrantRequest& request,
                                              Settings settings, AcquireResult& result);

  const Grant& grant() const { return grant_; }
  // The period between renewals: Settings::renewEvery, or the default in its place.
  std::chrono::milliseconds renewEvery() const { return renewEvery_; }
  Stats stats() const;

 private:
  void run();

  const Server server_;
  const Grant grant_;
  const Settings settings_;
  const std::chrono::milliseconds renewEvery_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stopping_{false};
  Stats stats_;
  std::thread thread_;
};

}  // namespace vorn::client
