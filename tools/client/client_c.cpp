// The C interface (client_c.h) over the library's C++ implementation (client_core.h):
// copies arguments in, answers out into a vorn_reply, and keeps every exception
// inside, where an allocation that fails becomes a NULL answer.
#include "tools/client/client_c.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "tools/client/client_core.h"

using vorn::client::AcquireResult;
using vorn::client::Grant;
using vorn::client::GrantRequest;
using vorn::client::Outcome;
using vorn::client::Result;
using vorn::client::ReturnResult;
using vorn::client::Server;
namespace core = vorn::client::core;

// The answer handed across the C interface. Its outcome starts as not understood. `view` holds
// pointers into `grant`'s strings, so a reply is only ever made inside a unique_ptr and handed out
// by pointer, never copied.
struct vorn_reply {
  int outcome = VORN_NOT_UNDERSTOOD;
  std::string detail;
  bool leftToExpire = false;
  bool hasGrant = false;
  Grant grant;
  vorn_grant view{};  // points into `grant`
};

// Owns the C++ holder. Deleting this wrapper destroys the holder, and that destruction is what
// stops the renewals.
struct vorn_lease_holder {
  std::unique_ptr<core::LeaseHolder> holder;
};

namespace {

// NULL becomes an empty text, so a C caller may leave any text field NULL.
std::string textOf(const char* text) { return text != nullptr ? text : ""; }

// A NULL server gives a default Server. The timeouts are taken as milliseconds exactly as passed
// in.
Server serverOf(const vorn_server* server) {
  Server result;
  if (server == nullptr) return result;
  result.url = textOf(server->url);
  result.connectTimeout = std::chrono::milliseconds(server->connect_timeout_ms);
  result.totalTimeout = std::chrono::milliseconds(server->total_timeout_ms);
  return result;
}

// The texts are copied into owned strings, since the caller's texts are only read during the call.
// A NULL grant gives a Grant with empty texts.
Grant grantOf(const vorn_grant* grant) {
  Grant result;
  if (grant == nullptr) return result;
  result.tag = textOf(grant->tag);
  result.grantCode = textOf(grant->grant_code);
  result.serverVersion = textOf(grant->server_version);
  result.serverId = textOf(grant->server_id);
  result.issuedAt = textOf(grant->issued_at);
  result.tokenId = textOf(grant->token_id);
  result.protocolVersion = grant->protocol_version;
  result.encoded = textOf(grant->encoded);
  return result;
}

// Stores Outcome's own integer value, which callers compare with the VORN_ constants.
std::unique_ptr<vorn_reply> replyOf(Outcome outcome, std::string detail) {
  auto reply = std::make_unique<vorn_reply>();
  reply->outcome = static_cast<int>(outcome);
  reply->detail = std::move(detail);
  return reply;
}

std::unique_ptr<vorn_reply> replyOf(const Result& result) {
  return replyOf(result.outcome, result.detail);
}

std::unique_ptr<vorn_reply> replyOf(const ReturnResult& result) {
  auto reply = replyOf(result.outcome, result.detail);
  reply->leftToExpire = result.leftToExpire;
  return reply;
}

// A grant is kept only for an ok outcome; for any other outcome vorn_reply_grant gives NULL. The
// view is taken after the move into reply->grant, so its pointers refer to the reply's own strings
// and live as long as the reply does.
std::unique_ptr<vorn_reply> replyWithGrant(Outcome outcome, std::string detail, Grant grant) {
  auto reply = replyOf(outcome, std::move(detail));
  if (outcome != Outcome::ok) return reply;
  reply->hasGrant = true;
  reply->grant = std::move(grant);
  const Grant& held = reply->grant;
  reply->view = {held.tag.c_str(),      held.grantCode.c_str(), held.serverVersion.c_str(),
                 held.serverId.c_str(), held.issuedAt.c_str(),  held.tokenId.c_str(),
                 held.protocolVersion,  held.encoded.c_str()};
  return reply;
}

// Runs `make`, which builds an answer, and hands the answer out; NULL when anything
// was thrown (an allocation that failed: the requests themselves throw nothing).
template <typename Make>
vorn_reply* answer(const Make& make) noexcept {
  // The answer is released only once it is built whole. Any exception from building it ends as
  // NULL instead of crossing into C.
  try {
    return make().release();
  } catch (...) {
    return nullptr;
  }
}

// Uses malloc, because vorn_lease_stats_clear frees these texts with free. Copies size + 1 bytes
// so the NUL comes along; an empty text takes 1 byte. Returns NULL when the allocation fails.
char* copyText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

extern "C" {

// A NULL reply, the result of a failed allocation, reads as not understood, with an empty detail
// and no grant.
int vorn_reply_outcome(const vorn_reply* reply) {
  return reply != nullptr ? reply->outcome : VORN_NOT_UNDERSTOOD;
}

const char* vorn_reply_detail(const vorn_reply* reply) {
  return reply != nullptr ? reply->detail.c_str() : "";
}

int vorn_reply_left_to_expire(const vorn_reply* reply) {
  return reply != nullptr && reply->leftToExpire ? 1 : 0;
}

const vorn_grant* vorn_reply_grant(const vorn_reply* reply) {
  return reply != nullptr && reply->hasGrant ? &reply->view : nullptr;
}

// Deleting NULL does nothing.
void vorn_reply_free(vorn_reply* reply) { delete reply; }

const char* vorn_describe(int outcome) {
  return core::describe(static_cast<Outcome>(outcome));
}

// With a NULL request, a default GrantRequest is sent. The capture by reference is sound because
// the lambda runs inside this call.
vorn_reply* vorn_acquire(const vorn_server* server, const vorn_grant_request* request) {
  return answer([&] {
    GrantRequest asked;
    if (request != nullptr) {
      asked.tokenId = textOf(request->token_id);
      asked.login = textOf(request->login);
      asked.computer = textOf(request->computer);
      asked.appVersion = textOf(request->app_version);
      asked.protocolVersion = request->protocol_version;
      // The day number is set only when has_day_number is nonzero; otherwise asked.dayNumber keeps
      // its default.
      if (request->has_day_number != 0) asked.dayNumber = request->day_number;
    }
    AcquireResult result = core::acquire(serverOf(server), asked);
    return replyWithGrant(result.outcome, std::move(result.detail), std::move(result.grant));
  });
}

vorn_reply* vorn_renew(const vorn_server* server, const vorn_grant* grant) {
  return answer([&] { return replyOf(core::renew(serverOf(server), grantOf(grant))); });
}

vorn_reply* vorn_return_token(const vorn_server* server, const vorn_grant* grant) {
  return answer([&] { return replyOf(core::returnToken(serverOf(server), grantOf(grant))); });
}

vorn_reply* vorn_probe(const vorn_server* server) {
  return answer([&] { return replyOf(core::probe(serverOf(server))); });
}

// A failed decode gives not understood, with decodeGrant's reason as the detail and no grant.
vorn_reply* vorn_decode_grant(const char* encoded, const char* token_id, int protocol_version) {
  return answer([&] {
    Grant grant;
    std::string why;
    if (!core::decodeGrant(textOf(encoded), textOf(token_id), protocol_version, grant, why)) {
      return replyOf(Outcome::notUnderstood, std::move(why));
    }
    return replyWithGrant(Outcome::ok, "", std::move(grant));
  });
}

vorn_lease_holder* vorn_lease_holder_start(const vorn_server* server, const vorn_grant* grant,
                                           const vorn_lease_settings* settings) {
  // Has its own try block, since answer() only makes vorn_reply. Any failure, to allocate or to
  // start the holder, gives NULL.
  try {
    core::LeaseHolder::Settings held;
    if (settings != nullptr) {
      held.renewEvery = std::chrono::milliseconds(settings->renew_every_ms);
      held.renewAtOnce = settings->renew_at_once != 0;
      // The listeners are the application's: what one says of its failure comes back
      // as an exception here, which the holder counts, as it counts those a C++
      // listener throws.
      if (settings->on_renewal != nullptr) {
        // The listener and context are copied by value, so the settings struct need not outlive
        // this call. The reply exists only while the listener runs. A non-NULL text from the
        // listener is copied into the runtime_error at once, and the holder counts that exception
        // as a listener failure.
        held.onRenewal = [listener = settings->on_renewal,
                          context = settings->context](const Result& result) {
          const std::unique_ptr<vorn_reply> reply = replyOf(result);
          const char* failure = listener(context, reply.get());
          if (failure != nullptr) throw std::runtime_error(failure);
        };
      }
      if (settings->on_return != nullptr) {
        held.onReturn = [listener = settings->on_return,
                         context = settings->context](const ReturnResult& result) {
          const std::unique_ptr<vorn_reply> reply = replyOf(result);
          listener(context, reply.get());
        };
      }
    }
    auto holder = std::make_unique<vorn_lease_holder>();
    holder->holder =
        std::make_unique<core::LeaseHolder>(serverOf(server), grantOf(grant), std::move(held));
    return holder.release();
  } catch (...) {
    return nullptr;
  }
}

// A NULL holder gives 0.
int64_t vorn_lease_holder_renew_every_ms(const vorn_lease_holder* holder) {
  return holder != nullptr ? holder->holder->renewEvery().count() : 0;
}

int vorn_lease_holder_stats(const vorn_lease_holder* holder, vorn_lease_stats* stats) {
  if (holder == nullptr || stats == nullptr) return 0;
  *stats = vorn_lease_stats{};
  try {
    const core::LeaseHolder::Stats held = holder->holder->stats();
    stats->attempts = held.attempts;
    stats->failures = held.failures;
    stats->failures_in_a_row = held.failuresInARow;
    stats->last_failure = static_cast<int>(held.lastFailure);
    stats->listener_failures = held.listenerFailures;
    stats->last_failure_detail = copyText(held.lastFailureDetail);
    stats->last_listener_failure = copyText(held.lastListenerFailure);
  } catch (...) {
  }
  // Catches every way the copying can fall short: an exception, or copyText returning NULL. For
  // example, if the first text is copied but the second malloc fails, the clear frees the first,
  // both pointers end NULL, and 0 is returned.
  if (stats->last_failure_detail == nullptr || stats->last_listener_failure == nullptr) {
    vorn_lease_stats_clear(stats);
    return 0;
  }
  return 1;
}

// free(NULL) does nothing, and the pointers are reset afterwards, so clearing the same stats twice
// is harmless.
void vorn_lease_stats_clear(vorn_lease_stats* stats) {
  if (stats == nullptr) return;
  std::free(stats->last_failure_detail);
  std::free(stats->last_listener_failure);
  stats->last_failure_detail = nullptr;
  stats->last_listener_failure = nullptr;
}

// Destroys the C++ holder, which stops its renewals and returns the token; NULL does nothing.
void vorn_lease_holder_stop(vorn_lease_holder* holder) { delete holder; }

}  // extern "C"
