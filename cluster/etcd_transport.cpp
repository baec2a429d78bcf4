#include "cluster/etcd_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/clock.h"

namespace vorn::cluster {
namespace {

using nlohmann::json;

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// gRPC status codes that etcd's gateway reports for an outage of the cluster or of one
// member (cancelled, deadline exceeded, aborted, internal, unavailable): another member,
// or the same one later, may serve the request.
bool isOutage(int grpcCode) {
  return grpcCode == 1 || grpcCode == 4 || grpcCode == 10 || grpcCode == 13 || grpcCode == 14;
}

struct CurlHandle {
  CURL* handle;
  CurlHandle() : handle(curl_easy_init()) {
    if (handle == nullptr) throw StoreUnreachable("libcurl could not make a handle");
  }
  ~CurlHandle() { curl_easy_cleanup(handle); }
};

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// etcd did not take the login token sent: it expired, or the member forgot it.
struct TokenRejected {};

// etcd answered and refused the request itself (as opposed to a member that could not
// be trusted): for a login, a wrong user or password.
class RefusedByEtcd : public StoreRefused {
 public:
  using StoreRefused::StoreRefused;
};

// gRPC's Unauthenticated: etcd's answer to a token it does not (or no longer) know.
constexpr int unauthenticatedCode = 16;

HeaderList requestHeaders(const std::string& token) {
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  // etcd takes the raw token, without a scheme word before it.
  if (!token.empty()) list = curl_slist_append(list, ("Authorization: " + token).c_str());
  return HeaderList(list, curl_slist_free_all);
}

// What one POST needs of libcurl, without a time limit of its own. `errorText` receives
// libcurl's own account of a failure (which certificate check failed, and why).
void prepare(CURL* curl, const EtcdConnection& connection, const std::string& url,
             const std::string& body, curl_slist* headers, char* errorText) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  errorText[0] = '\0';
  // A member whose machine is gone leaves a connection open and silent: keepalive
  // probes notice it within seconds.
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 2L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 1L);
  // The pool's leases name people and computers, and the login is sent with every
  // request: a member is believed only with a certificate that verifies, for its name.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!connection.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, connection.caFile.c_str());
  if (!connection.certFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT, connection.certFile.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEY, connection.keyFile.c_str());
  }
}

// libcurl's failures that no other member or later attempt mends: this machine's TLS
// files cannot be used, or the member's certificate does not verify against them.
bool isCertificateFailure(CURLcode code) {
  return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
         code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_CRL_BADFILE ||
         code == CURLE_SSL_ISSUER_ERROR;
}

// libcurl's account of a failure: its detailed text when it gave one.
std::string failureText(CURLcode code, const char* errorText) {
  return errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(code));
}

size_t appendTo(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Keeps the value of a Date header.
size_t takeHeader(char* data, size_t size, size_t count, void* target) {
  const std::string line(data, size * count);
  static const std::string name = "date:";
  if (line.size() > name.size()) {
    std::string start = line.substr(0, name.size());
    for (char& c : start) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (start == name) *static_cast<std::string*>(target) = line.substr(name.size());
  }
  return size * count;
}

std::optional<std::int64_t> timeOfDateHeader(const std::string& value) {
  if (value.empty()) return std::nullopt;
  const time_t parsed = curl_getdate(value.c_str(), nullptr);
  if (parsed < 0) return std::nullopt;
  return static_cast<std::int64_t>(parsed);
}

// The message and gRPC code of an error answer of the gateway, when it is one.
void readError(const std::string& reply, std::string& message, int& code) {
  try {
    const json error = json::parse(reply);
    if (!error.is_object()) return;
    const auto text = error.find("error");
    if (text != error.end() && text->is_string()) message = text->get<std::string>();
    const auto number = error.find("code");
    if (number != error.end() && number->is_number_integer()) code = number->get<int>();
  } catch (const json::exception&) {
  }
}

}  // namespace

EtcdTransport::EtcdTransport(EtcdConnection connection, std::chrono::milliseconds timeout)
    : connection_(std::move(connection)), timeout_(timeout) {
  initialiseCurlOnce();
}

EtcdTransport::~EtcdTransport() {
  platform::MutexLock hold(handlesMutex_);
  for (void* handle : idleHandles_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

// A handle of the transport's pool for one POST, given back (its options cleared, its
// connections kept) when done.
class PooledHandle {
 public:
  explicit PooledHandle(const EtcdTransport& transport) : transport_(transport) {
    {
      platform::MutexLock hold(transport_.handlesMutex_);
      if (!transport_.idleHandles_.empty()) {
        handle = static_cast<CURL*>(transport_.idleHandles_.back());
        transport_.idleHandles_.pop_back();
        return;
      }
    }
    handle = curl_easy_init();
    if (handle == nullptr) throw StoreUnreachable("libcurl could not make a handle");
  }
  ~PooledHandle() {
    curl_easy_reset(handle);
    platform::MutexLock hold(transport_.handlesMutex_);
    if (transport_.idleHandles_.size() < maxIdleHandles) {
      transport_.idleHandles_.push_back(handle);
    } else {
      curl_easy_cleanup(handle);
    }
  }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;

  CURL* handle = nullptr;

 private:
  static constexpr std::size_t maxIdleHandles = 64;
  const EtcdTransport& transport_;
};

void EtcdTransport::skipMember() const {
  if (!connection_.endpoints.empty()) {
    preferred_ = (preferred_.load() + 1) % connection_.endpoints.size();
  }
}

std::string EtcdTransport::authenticate() const {
  const std::string body =
      json{{"name", connection_.user}, {"password", connection_.password}}.dump();
  EtcdReply reply;
  try {
    reply = postWith("/v3/auth/authenticate", body, "");
  } catch (const RefusedByEtcd& e) {
    throw StoreRefused("etcd refused the user " + connection_.user +
                       " and its password (" + e.what() + ")");
  } catch (const TokenRejected&) {
    throw StoreRefused("etcd refused to log in the user " + connection_.user);
  }
  try {
    const json answer = json::parse(reply.body);
    const auto token = answer.find("token");
    if (answer.is_object() && token != answer.end() && token->is_string() &&
        !token->get<std::string>().empty()) {
      return token->get<std::string>();
    }
  } catch (const json::exception&) {
  }
  // A member whose authentication is not enabled answers without a token; one that
  // answers nonsense is no member to rely on either.
  throw StoreRefused("etcd gave no login token for the user " + connection_.user +
                     " (is authentication enabled in etcd?)");
}

std::string EtcdTransport::currentToken() const {
  if (connection_.user.empty()) return "";
  platform::MutexLock hold(tokenMutex_);
  if (token_.empty()) token_ = authenticate();
  return token_;
}

void EtcdTransport::forgetToken(const std::string& stale) const {
  platform::MutexLock hold(tokenMutex_);
  if (token_ == stale) token_.clear();
}

EtcdReply EtcdTransport::post(const std::string& path, const std::string& body) const {
  const std::string token = currentToken();
  try {
    return postWith(path, body, token);
  } catch (const TokenRejected&) {
  }
  forgetToken(token);
  try {
    return postWith(path, body, currentToken());
  } catch (const TokenRejected&) {
    throw StoreRefused("etcd does not take the login of the user " + connection_.user +
                       ", even just after it was given");
  }
}

EtcdReply EtcdTransport::postWith(const std::string& path, const std::string& body,
                                  const std::string& token) const {
  const std::vector<std::string>& endpoints = connection_.endpoints;
  std::string failures;
  bool onlyCertificateFailures = !endpoints.empty();
  const std::size_t first = preferred_.load();
  for (std::size_t n = 0; n < endpoints.size(); ++n) {
    const std::size_t index = (first + n) % endpoints.size();
    PooledHandle curl(*this);
    const HeaderList headers = requestHeaders(token);
    char errorText[CURL_ERROR_SIZE];
    EtcdReply reply;
    std::string date;
    prepare(curl.handle, connection_, endpoints[index] + path, body, headers.get(), errorText);
    curl_easy_setopt(curl.handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(curl.handle, CURLOPT_WRITEFUNCTION, appendTo);
    curl_easy_setopt(curl.handle, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl.handle, CURLOPT_HEADERFUNCTION, takeHeader);
    curl_easy_setopt(curl.handle, CURLOPT_HEADERDATA, &date);
    const CURLcode code = curl_easy_perform(curl.handle);
    long status = 0;
    curl_easy_getinfo(curl.handle, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK && status == 200) {
      preferred_ = index;
      reply.memberTime = timeOfDateHeader(date);
      reply.localTime = platform::currentTime();
      return reply;
    }
    if (!failures.empty()) failures += "; ";
    failures += endpoints[index] + ": ";
    if (code != CURLE_OK) {
      failures += failureText(code, errorText);
      onlyCertificateFailures = onlyCertificateFailures && isCertificateFailure(code);
      continue;
    }
    onlyCertificateFailures = false;
    // etcd's error answers carry a JSON message ("etcdserver: no leader") and the
    // gRPC code that tells an outage from a refusal of the request itself.
    std::string message;
    int grpcCode = -1;
    readError(reply.body, message, grpcCode);
    if (grpcCode == unauthenticatedCode && !token.empty()) throw TokenRejected();
    const std::size_t lineEnd = reply.body.find_first_of("\r\n");
    const std::string said =
        "HTTP " + std::to_string(status) + " " +
        (message.empty() ? reply.body.substr(0, std::min<std::size_t>(lineEnd, 200)) : message);
    // A refusal without a gRPC code comes from the gateway itself (a client certificate
    // it will not take, a path it does not serve); a timeout or a rate limit passes.
    const bool gatewayRefused = grpcCode < 0 && status >= 400 && status < 500 && status != 408 &&
                                status != 429;
    if ((grpcCode >= 0 && !isOutage(grpcCode) && status < 500) || gatewayRefused) {
      preferred_ = index;
      throw RefusedByEtcd("etcd refused the request (" + endpoints[index] + ": " + said + ")");
    }
    failures += said;
  }
  if (onlyCertificateFailures) {
    throw StoreRefused("no etcd member could be trusted over TLS (" + failures + ")");
  }
  throw StoreUnreachable(failures.empty() ? "no etcd member address" : failures);
}

namespace {

struct StreamState {
  const std::function<bool(const char*, std::size_t, std::string&)>* onBytes;
  const std::atomic<bool>* stop;
  std::string why;  // why onBytes ended the stream
  bool ended = false;
};

size_t takeStreamBytes(char* data, size_t size, size_t count, void* target) {
  auto& state = *static_cast<StreamState*>(target);
  if (!(*state.onBytes)(data, size * count, state.why)) {
    state.ended = true;
    return 0;
  }
  return size * count;
}

int streamProgress(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<StreamState*>(target)->stop->load() ? 1 : 0;
}

}  // namespace

void EtcdTransport::stream(
    const std::string& path, const std::string& body,
    const std::function<bool(const char*, std::size_t, std::string&)>& onBytes,
    const std::atomic<bool>& stop) const {
  const std::string& endpoint =
      connection_.endpoints[preferred_.load() % connection_.endpoints.size()];
  const std::string token = currentToken();
  CurlHandle curl;
  const HeaderList headers = requestHeaders(token);
  char errorText[CURL_ERROR_SIZE];
  StreamState state{&onBytes, &stop, {}, false};
  prepare(curl.handle, connection_, endpoint + path, body, headers.get(), errorText);
  curl_easy_setopt(curl.handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl.handle, CURLOPT_WRITEFUNCTION, takeStreamBytes);
  curl_easy_setopt(curl.handle, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl.handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.handle, CURLOPT_XFERINFOFUNCTION, streamProgress);
  curl_easy_setopt(curl.handle, CURLOPT_XFERINFODATA, &state);
  const CURLcode code = curl_easy_perform(curl.handle);
  if (stop.load()) return;
  // The member went away or misbehaved: the next stream starts at the next member.
  skipMember();
  // A stream refused for its login says so only inside the stream, in whatever words:
  // the next one logs in afresh, which costs one request per broken stream.
  if (!token.empty()) forgetToken(token);
  if (state.ended) throw StoreUnreachable(endpoint + ": " + state.why);
  throw StoreUnreachable(endpoint + ": the stream ended (" +
                         (code == CURLE_OK ? std::string("closed") : failureText(code, errorText)) + ")");
}

}  // namespace vorn::cluster
