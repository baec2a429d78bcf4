#include "cluster/etcd_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "cluster/base64.h"

namespace vorn::cluster {
namespace {

using nlohmann::json;

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The key just past every key that begins with `prefix`: etcd's range end of a prefix.
std::string rangeEndOf(std::string prefix) {
  while (!prefix.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(prefix.back());
    if (last < 0xff) {
      ++last;
      return prefix;
    }
    prefix.pop_back();
  }
  return std::string(1, '\0');  // every key
}

json rangeOf(const std::string& prefix) {
  return {{"key", base64Encode(prefix)}, {"range_end", base64Encode(rangeEndOf(prefix))}};
}

// The gateway writes 64-bit numbers as strings and leaves out zeros.
std::int64_t numberField(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return 0;
  if (it->is_string()) return std::stoll(it->get<std::string>());
  return it->get<std::int64_t>();
}

std::string bytesField(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return "";
  const std::optional<std::string> bytes = base64Decode(it->get<std::string>());
  if (!bytes) throw StoreUnreachable("etcd sent a key or value that is not base64");
  return *bytes;
}

KeyValue keyValueOf(const json& kv) {
  return KeyValue{bytesField(kv, "key"), bytesField(kv, "value"), numberField(kv, "mod_revision")};
}

std::vector<KeyValue> keyValuesOf(const json& rangeResponse) {
  std::vector<KeyValue> found;
  const auto kvs = rangeResponse.find("kvs");
  if (kvs == rangeResponse.end()) return found;
  for (const json& kv : *kvs) found.push_back(keyValueOf(kv));
  return found;
}

json parsed(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::exception&) {
    throw StoreUnreachable("etcd's answer is not JSON");
  }
}

size_t appendTo(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

struct CurlHandle {
  CURL* handle;
  CurlHandle() : handle(curl_easy_init()) {
    if (handle == nullptr) throw StoreUnreachable("libcurl could not make a handle");
  }
  ~CurlHandle() { curl_easy_cleanup(handle); }
};

// What one POST needs of libcurl, without a time limit of its own.
void prepare(CURL* curl, const std::string& url, const std::string& body, curl_slist* headers) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
}

}  // namespace

EtcdClient::EtcdClient(std::vector<std::string> endpoints, std::chrono::milliseconds timeout)
    : endpoints_(std::move(endpoints)), timeout_(timeout) {
  initialiseCurlOnce();
}

std::string EtcdClient::post(const std::string& path, const std::string& body) const {
  std::string failures;
  const std::size_t first = preferred_.load();
  for (std::size_t n = 0; n < endpoints_.size(); ++n) {
    const std::size_t index = (first + n) % endpoints_.size();
    CurlHandle curl;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> ownHeaders(headers,
                                                                           curl_slist_free_all);
    std::string reply;
    prepare(curl.handle, endpoints_[index] + path, body, headers);
    curl_easy_setopt(curl.handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(curl.handle, CURLOPT_WRITEFUNCTION, appendTo);
    curl_easy_setopt(curl.handle, CURLOPT_WRITEDATA, &reply);
    const CURLcode code = curl_easy_perform(curl.handle);
    long status = 0;
    curl_easy_getinfo(curl.handle, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK && status == 200) {
      preferred_ = index;
      return reply;
    }
    if (!failures.empty()) failures += "; ";
    failures += endpoints_[index] + ": ";
    if (code != CURLE_OK) {
      failures += curl_easy_strerror(code);
    } else {
      // etcd's error answers carry a JSON message ("etcdserver: no leader").
      std::string message = "HTTP " + std::to_string(status);
      try {
        const json error = json::parse(reply);
        if (error.contains("error")) message += " " + error["error"].get<std::string>();
      } catch (const json::exception&) {
      }
      failures += message;
    }
  }
  throw StoreUnreachable(failures.empty() ? "no etcd member address" : failures);
}

std::vector<KeyValue> EtcdClient::range(const std::string& prefix, std::int64_t& revision) const {
  const json reply = parsed(post("/v3/kv/range", rangeOf(prefix).dump()));
  revision = numberField(reply.value("header", json::object()), "revision");
  return keyValuesOf(reply);
}

EtcdClient::GuardedResult EtcdClient::guardedChange(
    const std::string& guard, std::int64_t expected,
    const std::vector<std::pair<std::string, std::string>>& puts,
    const std::vector<std::string>& deletes, const std::string& prefix) const {
  json success = json::array();
  for (const auto& [key, value] : puts) {
    success.push_back({{"request_put", {{"key", base64Encode(key)}, {"value", base64Encode(value)}}}});
  }
  for (const std::string& key : deletes) {
    success.push_back({{"request_delete_range", {{"key", base64Encode(key)}}}});
  }
  const json request = {
      {"compare",
       json::array({{{"key", base64Encode(guard)},
                     {"target", "MOD"},
                     {"result", "EQUAL"},
                     {"mod_revision", std::to_string(expected)}}})},
      {"success", success},
      {"failure", json::array({{{"request_range", rangeOf(prefix)}}})}};
  const json reply = parsed(post("/v3/kv/txn", request.dump()));
  GuardedResult result;
  result.succeeded = reply.value("succeeded", false);
  result.revision = numberField(reply.value("header", json::object()), "revision");
  if (!result.succeeded) {
    for (const json& response : reply.value("responses", json::array())) {
      if (response.contains("response_range")) result.current = keyValuesOf(response["response_range"]);
    }
  }
  return result;
}

namespace {

// The watch's stream: one JSON object a line, handed on as each line is complete.
struct WatchStream {
  const std::function<void(const std::vector<WatchEvent>&)>* onEvents;
  const std::atomic<bool>* stop;
  std::string pending;
  std::string failure;  // why etcd ended the watch, when it did

  void take(const std::string& line) {
    const json message = parsed(line);
    if (message.contains("error")) {
      failure = message["error"].value("message", "the watch failed");
      return;
    }
    const json result = message.value("result", json::object());
    if (numberField(result, "compact_revision") != 0) {
      failure = "the watched revision is no longer kept (compacted)";
      return;
    }
    if (result.value("canceled", false)) {
      failure = result.value("cancel_reason", std::string("etcd cancelled the watch"));
      return;
    }
    const auto events = result.find("events");
    if (events == result.end()) return;
    std::vector<WatchEvent> batch;
    for (const json& event : *events) {
      batch.push_back(WatchEvent{event.value("type", std::string()) == "DELETE", keyValueOf(event["kv"])});
    }
    (*onEvents)(batch);
  }
};

size_t takeWatchBytes(char* data, size_t size, size_t count, void* target) {
  auto& stream = *static_cast<WatchStream*>(target);
  stream.pending.append(data, size * count);
  std::size_t end;
  try {
    while (stream.failure.empty() && (end = stream.pending.find('\n')) != std::string::npos) {
      const std::string line = stream.pending.substr(0, end);
      stream.pending.erase(0, end + 1);
      if (!line.empty()) stream.take(line);
    }
  } catch (const StoreUnreachable& e) {
    stream.failure = e.what();
  }
  return stream.failure.empty() ? size * count : 0;
}

int watchProgress(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<WatchStream*>(target)->stop->load() ? 1 : 0;
}

}  // namespace

void EtcdClient::watch(const std::string& prefix, std::int64_t fromRevision,
                       const std::function<void(const std::vector<WatchEvent>&)>& onEvents,
                       const std::atomic<bool>& stop) const {
  json create = rangeOf(prefix);
  create["start_revision"] = std::to_string(fromRevision);
  const std::string body = json{{"create_request", create}}.dump();
  const std::string& endpoint = endpoints_[preferred_.load() % endpoints_.size()];

  CurlHandle curl;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> ownHeaders(headers,
                                                                         curl_slist_free_all);
  WatchStream stream{&onEvents, &stop, {}, {}};
  prepare(curl.handle, endpoint + "/v3/watch", body, headers);
  curl_easy_setopt(curl.handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl.handle, CURLOPT_WRITEFUNCTION, takeWatchBytes);
  curl_easy_setopt(curl.handle, CURLOPT_WRITEDATA, &stream);
  curl_easy_setopt(curl.handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.handle, CURLOPT_XFERINFOFUNCTION, watchProgress);
  curl_easy_setopt(curl.handle, CURLOPT_XFERINFODATA, &stream);
  const CURLcode code = curl_easy_perform(curl.handle);
  if (stop.load()) return;
  if (!stream.failure.empty()) throw StoreUnreachable(endpoint + ": " + stream.failure);
  // The member went away: the next watch starts at the next member.
  preferred_ = (preferred_.load() + 1) % endpoints_.size();
  throw StoreUnreachable(endpoint + ": the watch ended (" +
                         (code == CURLE_OK ? std::string("closed") : curl_easy_strerror(code)) + ")");
}

}  // namespace vorn::cluster
