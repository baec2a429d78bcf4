// The HTTP side of talking to an etcd cluster through its JSON gateway (v3 API): one
// POST answered by the first member that can, and one long-lived stream (a watch). It
// knows every member's address and moves to the next when one does not answer, so a
// cluster that keeps its quorum keeps answering while any member is down.
//
// Members may be reached over TLS (https://), with the members' certificates always
// verified (against a CA file the administrator names, or the system's), and with a
// client certificate when the members ask for one. When the connection names an etcd
// user, the transport logs in with its password (etcd's /v3/auth/authenticate) before
// the first request and sends the token it gets with every request and stream; when
// etcd says the token is no longer valid (it expired, or the member restarted), it logs
// in again once and repeats the request.
//
// Two kinds of failure are told apart, since they call for different things:
//   StoreUnreachable  no member gave an answer, or every answer said the cluster cannot
//                     serve now (no leader, no quorum, a timeout inside etcd): an outage,
//                     which passes; the request may or may not have been carried out.
//   StoreRefused      etcd answered and refused the request itself (too many operations
//                     in one transaction, a request too large, the database full, no
//                     permission, a wrong user or password, a member certificate that
//                     cannot be verified): asking again or another member changes
//                     nothing, and nothing was carried out.
//
// Threads: every call may be made from any thread at the same time; each uses a
// connection of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace vorn::cluster {

// Either failure, for callers that only report it.
class StoreFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StoreUnreachable : public StoreFailure {
 public:
  using StoreFailure::StoreFailure;
};

class StoreRefused : public StoreFailure {
 public:
  using StoreFailure::StoreFailure;
};

// The addresses of a cluster's members, written "http://HOST:PORT" or
// "https://HOST:PORT" and separated by commas. Returns false with a reason when any is
// not such an address.
bool parseEndpoints(const std::string& text, std::vector<std::string>& endpoints,
                    std::string& error);

// How to reach a cluster and whom to log in as. Empty texts mean "none": no CA file
// (the system's CAs verify an https member), no client certificate, no etcd user.
struct EtcdConnection {
  EtcdConnection() = default;
  // The members alone, without TLS files or a user.
  EtcdConnection(std::vector<std::string> members) : endpoints(std::move(members)) {}

  std::vector<std::string> endpoints;  // "http://HOST:PORT" or "https://HOST:PORT"
  std::string caFile;                  // PEM file of the CAs that sign the members' certificates
  std::string certFile;                // PEM file of this client's certificate
  std::string keyFile;                 // PEM file of its private key
  std::string user;                    // etcd's user name
  std::string password;                // its password; never logged or shown
};

// One answer of etcd with HTTP status 200.
struct EtcdReply {
  std::string body;
  // The answering member's clock when it answered (its HTTP Date header, seconds since
  // 1970), and this machine's clock then; nothing without a usable Date header.
  std::optional<std::int64_t> memberTime;
  std::int64_t localTime = 0;
};

class EtcdTransport {
 public:
  // `connection`: the members and how to log in (a list of "http://HOST:PORT" converts
  // to one). `timeout`: how long one member may take to answer one request.
  EtcdTransport(EtcdConnection connection, std::chrono::milliseconds timeout);
  ~EtcdTransport();
  EtcdTransport(const EtcdTransport&) = delete;
  EtcdTransport& operator=(const EtcdTransport&) = delete;

  // POSTs `body` (JSON) to `path` at each member in turn, from the last that answered,
  // and returns the first answer with HTTP status 200. Throws StoreUnreachable or
  // StoreRefused as above.
  EtcdReply post(const std::string& path, const std::string& body) const;

  // POSTs `body` to `path` at the member that answered last and hands every piece of
  // the streamed answer to `onBytes` until it returns false, `stop` is set (checked
  // about once a second) or the stream ends. Returns normally only when `stop` was set;
  // otherwise throws StoreUnreachable (with the reason `onBytes` gave when it ended the
  // stream), and the next stream starts at the next member. A machine that is gone is
  // noticed by TCP keepalives within seconds; a member that is there but silent is the
  // caller's to notice (by `onBytes` or `stop`).
  void stream(const std::string& path, const std::string& body,
              const std::function<bool(const char* data, std::size_t size, std::string& why)>& onBytes,
              const std::atomic<bool>& stop) const;

  // The next stream and post start at the next member (the current one misbehaved).
  void skipMember() const;

  const std::vector<std::string>& endpoints() const { return connection_.endpoints; }

 private:
  // One POST as post() makes it, with `token` as the login (empty: none). Throws
  // TokenRejected when etcd does not take the token.
  EtcdReply postWith(const std::string& path, const std::string& body,
                     const std::string& token) const;
  // The token to send: empty without a user; otherwise the current one, after logging
  // in when there is none.
  std::string currentToken() const EXCLUDES(tokenMutex_);
  // Forgets `stale` (the token etcd did not take), so the next currentToken() logs in
  // again; a token another thread got meanwhile is kept.
  void forgetToken(const std::string& stale) const EXCLUDES(tokenMutex_);
  // Logs in as the connection's user; returns the token. Throws StoreRefused when etcd
  // refuses the user or password, StoreUnreachable when no member answers.
  std::string authenticate() const;

  EtcdConnection connection_;
  std::chrono::milliseconds timeout_;
  mutable std::atomic<std::size_t> preferred_{0};
  // Held while logging in, so that threads whose token expired together log in once.
  mutable platform::Mutex tokenMutex_;
  mutable std::string token_ GUARDED_BY(tokenMutex_);
  // libcurl handles not in use, each keeping its connections open: a POST takes one, so
  // that a busy server does not open a connection to etcd per request.
  mutable platform::Mutex handlesMutex_;
  mutable std::vector<void*> idleHandles_ GUARDED_BY(handlesMutex_);
  friend class PooledHandle;
};

}  // namespace vorn::cluster
