#include "http/web_server.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "http/bounded_input.h"
#include "http/content_length.h"
#include "http/request_router.h"
#include "log/log.h"
#include "http/response_builder.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// A failure that lasts (the system out of descriptors) must not turn the listening
// thread into a busy loop, nor flood the log.
constexpr auto listenAgainPause = 250ms;

// The deadline of one connection while the handler has it: running while the request
// is read, paused while it is handled, running again while the reply is written.
class ConnectionDeadline {
 public:
  ConnectionDeadline(ConnectionWatchdog& watchdog, dlib::uint64 id,
                     std::chrono::milliseconds limit)
      : watchdog_(watchdog), id_(id) {
    watchdog_.watch(id_, limit);
  }
  ~ConnectionDeadline() { watchdog_.release(id_); }
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

  // Takes the connection over from its deadline. False when the deadline had already
  // passed: the connection is being closed.
  bool takeOver() { return watchdog_.pause(id_); }
  // Gives the connection `limit` from now to take its reply.
  void startWriting(std::chrono::milliseconds limit) { watchdog_.resume(id_, limit); }

 private:
  ConnectionWatchdog& watchdog_;
  const dlib::uint64 id_;
};

// Counts a connection as open while the handler has it.
class OpenConnection {
 public:
  explicit OpenConnection(RequestStatistics& statistics) : statistics_(statistics) {
    statistics_.connectionOpened();
  }
  ~OpenConnection() { statistics_.connectionClosed(); }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  RequestStatistics& statistics_;
};

// Closes a connection that the handler leaves without an answer at once. dlib would
// otherwise read on, for up to half a second, whatever its client still sends: a
// client that sent far more than the server reads (a head past its bounds, a body
// declared too long) would keep the connection's thread copying bytes, and a thousand
// such clients would keep the processors from everyone else.
class CloseUnlessAnswered {
 public:
  CloseUnlessAnswered(const std::function<void(std::uint64_t)>& close, dlib::uint64 id)
      : close_(close), id_(id) {}
  ~CloseUnlessAnswered() {
    if (!answered_) close_(id_);
  }
  CloseUnlessAnswered(const CloseUnlessAnswered&) = delete;
  CloseUnlessAnswered& operator=(const CloseUnlessAnswered&) = delete;

  void answered() { answered_ = true; }

 private:
  const std::function<void(std::uint64_t)>& close_;
  const dlib::uint64 id_;
  bool answered_ = false;
};

}  // namespace

web_server::web_server(Data& data, TokenTable& table, std::chrono::milliseconds deadline)
    : web_server(data, table, deadline, [this](std::uint64_t id) { shutdown_connection(id); }) {}

web_server::web_server(Data& data, TokenTable& table, std::chrono::milliseconds deadline,
                       ConnectionCloser closeConnection)
    : data_(data),
      table_(table),
      deadline_(deadline),
      // dlib accepts nothing while every place is taken. Keeping one place free of
      // connections that have sent nothing yet means that they can hold up others
      // only for the moment it takes to push the oldest of them out.
      closeConnection_(std::move(closeConnection)),
      watchdog_(closeConnection_,
                static_cast<std::size_t>(std::max(get_max_connections() - 1, 0))) {}

web_server::~web_server() {
  {
    std::lock_guard<std::mutex> guard(listenMutex_);
    stopping_ = true;
  }
  listenChanged_.notify_all();
  // The request threads call into this object: they must all have ended before any
  // member goes, and the base class would wait for them only after that. The
  // watchdog, a member, stops after them and before the base class goes.
  // clear() also ends the listening thread's start(); a new start that was under way
  // when clear() looked is ended by another round.
  clear();
  if (!listenThread_.joinable()) return;
  std::unique_lock<std::mutex> lock(listenMutex_);
  while (!listenChanged_.wait_for(lock, 100ms,
                                  [this] { return listening_ == Listening::ended; })) {
    lock.unlock();
    clear();
    lock.lock();
  }
  lock.unlock();
  listenThread_.join();
}

void web_server::start_async() {
  std::unique_lock<std::mutex> lock(listenMutex_);
  if (listenThread_.joinable()) return;
  port_ = get_listening_port();
  ip_ = get_listening_ip();
  listenThread_ = std::thread([this] { keepListening(); });
  // dlib shows that the listener is bound only through is_running() and, when the
  // system picks the port, through the port it then reports.
  while (listening_ == Listening::starting) {
    if (is_running() && get_listening_port() != 0) {
      port_ = get_listening_port();
      listening_ = Listening::serving;
    } else {
      listenChanged_.wait_for(lock, 1ms);
    }
  }
  if (listening_ == Listening::serving) return;
  lock.unlock();
  listenThread_.join();
  std::rethrow_exception(startFailure_);
}

void web_server::keepListening() {
  for (;;) {
    std::exception_ptr failure;
    try {
      start();
    } catch (const std::exception&) {
      // dlib has closed the listener and every connection: the object is as before
      // its start, save the port and address, which it has forgotten.
      failure = std::current_exception();
    }
    if (!mayListenAgain(failure)) break;
  }
  {
    std::lock_guard<std::mutex> guard(listenMutex_);
    if (listening_ != Listening::startFailed) listening_ = Listening::ended;
  }
  listenChanged_.notify_all();
}

bool web_server::mayListenAgain(std::exception_ptr failure) {
  std::unique_lock<std::mutex> lock(listenMutex_);
  // start() returns without a failure only when the server is being cleared.
  if (failure == nullptr || stopping_) return false;
  if (listening_ == Listening::starting) {
    listening_ = Listening::startFailed;
    startFailure_ = failure;
    return false;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::string account = e.what();
    std::replace(account.begin(), account.end(), '\n', ' ');
    sharedLog.warn("%s %s", listenerFailedText, account.c_str());
  }
  if (listenChanged_.wait_for(lock, listenAgainPause, [this] { return stopping_; })) {
    return false;
  }
  set_listening_port(port_);
  set_listening_ip(ip_);
  return true;
}

void web_server::on_connect(std::istream& in, std::ostream& out, const std::string& foreign_ip,
                            const std::string& local_ip, unsigned short foreign_port,
                            unsigned short local_port, dlib::uint64 connection_id) {
  // Shut after the connection has left the count: a client that sees its connection
  // closed finds it counted no more.
  CloseUnlessAnswered closeUnlessAnswered(closeConnection_, connection_id);
  const OpenConnection open(statistics_);
  dlib::incoming_things incoming(foreign_ip, local_ip, foreign_port, local_port);
  dlib::outgoing_things outgoing;
  try {
    // dlib's reader and writer wait for ever: a client that sends nothing, or half a
    // request, or that never takes its reply, would hold its connection, and a
    // thousand such clients would stop the server accepting. The watchdog closes the
    // connection when the deadline passes, and the blocked read or write then fails.
    ConnectionDeadline deadline(watchdog_, connection_id, deadline_);
    const unsigned long maxLength = get_max_content_length();
    // dlib limits each line of the request head to 64 KiB but not their number, and
    // keeps them all, each in an entry that costs more than a short line's bytes: a
    // client sending header lines until its deadline would grow the server by as much
    // as it can send in that time, and more. So the parser reads through a view that
    // ends after the head's ceiling, after 100 header lines and 200 cookies; past them
    // the parser finds the end of the input and rejects the request. The view also
    // lets the parser read lines of 65535 bytes, and keeps it from reading a body
    // itself.
    BoundedInput head(in.rdbuf(), requestHeadCeiling);
    std::istream headStream(&head);
    dlib::parse_http_request(headStream, incoming, maxLength);
    // A request's time is the server's part of it: the client's sending of the head
    // is not counted.
    const auto headRead = std::chrono::steady_clock::now();
    // dlib's own size check reads the number from the second byte after the colon, so
    // "Content-Length:9000000000" passes it as 000000000. So the declared length is
    // checked here, strictly.
    unsigned long bodyLength = 0;
    const auto declared = incoming.headers.find("Content-Length");
    if (declared != incoming.headers.end() &&
        !readContentLength(declared->second, maxLength, bodyLength)) {
      return;
    }
    // No request of the protocol has a body, and dlib's body reader would make room for
    // all of it at once: a thousand clients declaring 10 MiB each would make the server
    // hold 10 GB. So it is read and dropped; a request whose body does not come whole
    // is dropped with it.
    if (!skipBody(in, bodyLength)) return;
    // The watchdog may close the connection at any moment until here, even after the
    // last byte has been read. A request whose connection it closed is dropped before
    // it changes anything: its grant would be made and saved, and its reply cut off.
    if (!deadline.takeOver()) return;

    const std::string body = on_request(incoming, outgoing);
    if (body.empty()) return;
    deadline.startWriting(deadline_);
    dlib::write_http_response(out, outgoing, body);
    // Handed to the system before the time is taken; dlib would flush only after this
    // returns. A reply cut off is not counted.
    if (!out.flush()) return;
    closeUnlessAnswered.answered();
    statistics_.requestAnswered(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - headRead));
  } catch (const dlib::http_parse_error&) {
    // A request dlib cannot read gets no answer.
  } catch (const std::exception&) {
    // Nor does one that the router or the token operations reject by throwing (a
    // renewal without text, a damaged grant time), or whose reading failed otherwise.
  }
}

const std::string web_server::on_request(const dlib::incoming_things& incoming,
                                         dlib::outgoing_things&) {
  std::string body = buildResponse(dispatchRequest(incoming), data_, table_);
  // The refusal text is the reply to a grant refused for its application version only.
  if (body == refusalText) statistics_.versionRefused();
  return body;
}

}  // namespace vorn
