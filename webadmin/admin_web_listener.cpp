/*
 * Connects libmicrohttpd to a `WebHandler`. `start` opens the TCP socket itself, keeps copies of
 * the certificate and key, and starts the daemon with `access` for requests, `forget` for each
 * request's end, and `keepStartMessage` as its logger. The daemon calls `access` several times per
 * request: once to create an `Exchange`, once for each body chunk, and a last time with no upload
 * left, when the request is answered. Messages logged before `started_` is set are kept for the
 * error that `start` reports.
 */
#include "webadmin/admin_web_listener.h"

#include <microhttpd.h>

#include <cstdarg>
#include <cstdio>
#include <exception>

#include "platform/tcp_listener.h"

namespace vorn::webadmin {
namespace {

// What one request gathers across the daemon's calls.
struct Exchange {
  std::string body;
  // Once set, the last call for the request answers 413 instead of calling the handler.
  bool tooLarge = false;
};

// A null key or value becomes an empty string.
MHD_Result addQueryField(void* fields, MHD_ValueKind, const char* key, const char* value) {
  static_cast<Fields*>(fields)->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

std::string header(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value ? value : "";
}

MHD_Result send(MHD_Connection* connection, const WebAnswer& answer) {
  MHD_Response* response = MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
  for (const auto& [name, value] : answer.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  // Queueing keeps its own reference to the response, so it is released right away.
  MHD_destroy_response(response);
  return queued;
}

// Runs when a request ends, answered or not, and frees its `Exchange`.
void forget(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  delete static_cast<Exchange*>(*state);
  *state = nullptr;
}

}  // namespace

AdminWebListener::AdminWebListener(WebHandler handler) : handler_(std::move(handler)) {}

void AdminWebListener::keepStartMessage(void* self, const char* format, va_list arguments) {
  auto* listener = static_cast<AdminWebListener*>(self);
  platform::MutexLock hold(listener->messagesMutex_);
  // Drops messages once the listener has started, or when about 2048 characters are already kept.
  // `vsnprintf` cuts each message to 511 characters.
  if (listener->started_ || listener->startMessages_.size() > 2048) return;
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  listener->startMessages_ += text;
}

AdminWebListener::~AdminWebListener() {
  if (daemon_) MHD_stop_daemon(daemon_);
}

std::unique_ptr<AdminWebListener> AdminWebListener::start(const std::string& address, int port,
                                                          const TlsIdentity& identity,
                                                          WebHandler handler, std::string& error) {
  // The socket is opened here and handed to the daemon through MHD_OPTION_LISTEN_SOCKET, so the
  // daemon's own port argument is 0.
  const int socket = platform::openTcpListener(address, port, error);
  if (socket < 0) return nullptr;
  std::unique_ptr<AdminWebListener> listener(new AdminWebListener(std::move(handler)));
  // Copies kept in the members, because the daemon holds on to their `c_str()` pointers.
  listener->certificatePem_ = identity.certificatePem;
  listener->keyPem_ = identity.keyPem;

  // A lambda with no captures converts to the C callback; `self` is the listener, passed as the
  // callback's argument.
  auto access = [](void* self, MHD_Connection* connection, const char* url, const char* method,
                   const char*, const char* upload, size_t* uploadSize, void** state) -> MHD_Result {
    auto* exchange = static_cast<Exchange*>(*state);
    // The first call carries only the head; returning MHD_YES with a new `Exchange` lets the
    // daemon deliver the body.
    if (!exchange) {
      *state = new Exchange;
      return MHD_YES;
    }
    if (*uploadSize > 0) {
      if (exchange->body.size() + *uploadSize > maxBodyBytes) {
        exchange->tooLarge = true;
      } else {
        exchange->body.append(upload, *uploadSize);
      }
      *uploadSize = 0;
      return MHD_YES;
    }
    if (exchange->tooLarge) {
      WebAnswer answer;
      answer.status = 413;
      answer.contentType = "text/plain; charset=utf-8";
      answer.body = "The request's body is too large.\n";
      return send(connection, answer);
    }
    WebRequest request;
    request.method = method;
    request.path = url;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, addQueryField, &request.query);
    request.host = header(connection, MHD_HTTP_HEADER_HOST);
    request.origin = header(connection, "Origin");
    request.cookie = header(connection, MHD_HTTP_HEADER_COOKIE);
    // The body is moved out; `forget` frees the emptied `Exchange` later.
    request.body = std::move(exchange->body);
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    request.peer = info ? platform::socketAddressText(info->client_addr) : "";
    // An exception must not cross libmicrohttpd's C frames (it would end the server):
    // the request gets a plain 500 instead.
    try {
      return send(connection, static_cast<AdminWebListener*>(self)->handler_(request));
    } catch (const std::exception&) {
      WebAnswer failed;
      failed.status = 500;
      failed.contentType = "text/plain; charset=utf-8";
      failed.body = "The request could not be answered.\n";
      return send(connection, failed);
    }
  };

  // The pool threads run the epoll loop. MHD_USE_ERROR_LOG routes messages to `keepStartMessage`.
  listener->daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_TLS | MHD_USE_ERROR_LOG, 0,
      nullptr, nullptr, access, listener.get(),
      MHD_OPTION_LISTEN_SOCKET, socket,
      MHD_OPTION_HTTPS_MEM_KEY, listener->keyPem_.c_str(),
      MHD_OPTION_HTTPS_MEM_CERT, listener->certificatePem_.c_str(),
      MHD_OPTION_HTTPS_PRIORITIES, "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2",
      MHD_OPTION_THREAD_POOL_SIZE, listenerThreads,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(connectionTimeout.count()),
      MHD_OPTION_CONNECTION_LIMIT, maxConnections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, maxConnectionsPerAddress,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(32 * 1024),
      MHD_OPTION_NOTIFY_COMPLETED, forget, nullptr,
      MHD_OPTION_EXTERNAL_LOGGER, keepStartMessage, listener.get(),
      MHD_OPTION_END);
  platform::MutexLock hold(listener->messagesMutex_);
  // Set under the lock, so any message logged after this point is dropped.
  listener->started_ = true;
  if (!listener->daemon_) {
    error = "the HTTPS listener cannot start" +
            (listener->startMessages_.empty() ? "" : ": " + listener->startMessages_);
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    return nullptr;
  }
  return listener;
}

}  // namespace vorn::webadmin
