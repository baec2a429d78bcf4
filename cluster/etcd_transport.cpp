#include "cluster/etcd_transport.h"

#include <curl/curl.h>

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

HeaderList jsonHeaders() {
  return HeaderList(curl_slist_append(nullptr, "Content-Type: application/json"),
                    curl_slist_free_all);
}

// What one POST needs of libcurl, without a time limit of its own.
void prepare(CURL* curl, const std::string& url, const std::string& body, curl_slist* headers) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A member whose machine is gone leaves a connection open and silent: keepalive
  // probes notice it within seconds.
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 2L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 1L);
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

EtcdTransport::EtcdTransport(std::vector<std::string> endpoints, std::chrono::milliseconds timeout)
    : endpoints_(std::move(endpoints)), timeout_(timeout) {
  initialiseCurlOnce();
}

void EtcdTransport::skipMember() const {
  if (!endpoints_.empty()) preferred_ = (preferred_.load() + 1) % endpoints_.size();
}

EtcdReply EtcdTransport::post(const std::string& path, const std::string& body) const {
  std::string failures;
  const std::size_t first = preferred_.load();
  for (std::size_t n = 0; n < endpoints_.size(); ++n) {
    const std::size_t index = (first + n) % endpoints_.size();
    CurlHandle curl;
    const HeaderList headers = jsonHeaders();
    EtcdReply reply;
    std::string date;
    prepare(curl.handle, endpoints_[index] + path, body, headers.get());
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
    failures += endpoints_[index] + ": ";
    if (code != CURLE_OK) {
      failures += curl_easy_strerror(code);
      continue;
    }
    // etcd's error answers carry a JSON message ("etcdserver: no leader") and the
    // gRPC code that tells an outage from a refusal of the request itself.
    std::string message;
    int grpcCode = -1;
    readError(reply.body, message, grpcCode);
    const std::string said = "HTTP " + std::to_string(status) + (message.empty() ? "" : " " + message);
    if (grpcCode >= 0 && !isOutage(grpcCode) && status < 500) {
      preferred_ = index;
      throw StoreRefused("etcd refused the request (" + endpoints_[index] + ": " + said + ")");
    }
    failures += said;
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
  const std::string& endpoint = endpoints_[preferred_.load() % endpoints_.size()];
  CurlHandle curl;
  const HeaderList headers = jsonHeaders();
  StreamState state{&onBytes, &stop, {}, false};
  prepare(curl.handle, endpoint + path, body, headers.get());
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
  if (state.ended) throw StoreUnreachable(endpoint + ": " + state.why);
  throw StoreUnreachable(endpoint + ": the stream ended (" +
                         (code == CURLE_OK ? std::string("closed") : curl_easy_strerror(code)) + ")");
}

}  // namespace vorn::cluster
