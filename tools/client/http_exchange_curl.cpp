// The transport on Linux: libcurl, which every distribution ships, does the HTTP.
#include "tools/client/http_exchange.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vorn::client {
namespace {

// Replies the protocol allows are a few dozen bytes; the status page is not read here.
constexpr std::size_t maxBodyBytes = 1 << 20;

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* target) {
  auto* body = static_cast<std::string*>(target);
  const std::size_t bytes = size * count;
  // Returning less than was offered makes libcurl stop with CURLE_WRITE_ERROR.
  if (body->size() + bytes > maxBodyBytes) return 0;
  body->append(data, bytes);
  return bytes;
}

int checkCancel(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

HttpReply::Status statusOf(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return HttpReply::Status::answered;
    // A server that drops a request closes without a byte; one that closes while
    // the request is still unread resets the connection instead.
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return HttpReply::Status::noReply;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT:
      return HttpReply::Status::unreachable;
    case CURLE_URL_MALFORMAT:
      return HttpReply::Status::badAddress;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpReply::Status::cancelled;
    default:
      return HttpReply::Status::failed;
  }
}

}  // namespace

HttpReply httpExchange(const std::string& method, const std::string& url,
                       const HttpTimeouts& timeouts, const std::atomic<bool>* cancel) {
  initialiseCurlOnce();
  HttpReply reply;
  EasyHandle handle(curl_easy_init());
  if (!handle) {
    reply.detail = "libcurl could not start a request";
    return reply;
  }
  CURL* curl = handle.get();
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  // The token server is on the local network; a proxy from the environment would
  // only stand between it and its clients (and drop the method words it does not know).
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
  // Timeouts by signal would disturb the program's other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  if (cancel != nullptr) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkCancel);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = curl_easy_perform(curl);
  reply.status = statusOf(code);
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.httpCode);
  } else {
    reply.body.clear();
    reply.detail = error[0] != '\0' ? error : curl_easy_strerror(code);
  }
  return reply;
}

}  // namespace vorn::client
