#include "http/web_server.h"

#include <exception>

#include "http/content_length.h"
#include "http/request_router.h"
#include "tokens/response_builder.h"

namespace vorn {
namespace {

// Ends the deadline of a connection when its request has been read, or when reading
// it failed.
class DeadlineGuard {
 public:
  DeadlineGuard(ConnectionWatchdog& watchdog, dlib::uint64 id, std::chrono::milliseconds limit)
      : watchdog_(watchdog), id_(id) {
    watchdog_.watch(id_, limit);
  }
  ~DeadlineGuard() { release(); }
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;

  void release() {
    if (released_) return;
    released_ = true;
    watchdog_.release(id_);
  }

 private:
  ConnectionWatchdog& watchdog_;
  const dlib::uint64 id_;
  bool released_ = false;
};

}  // namespace

web_server::web_server(Data* data, std::chrono::milliseconds deadline)
    : data(data),
      deadline_(deadline),
      watchdog_([this](std::uint64_t id) { shutdown_connection(id); }) {}

web_server::~web_server() {
  // The request threads call into this object: they must all have ended before any
  // member goes, and the base class would wait for them only after that. The
  // watchdog, a member, stops after them and before the base class goes.
  clear();
}

void web_server::on_connect(std::istream& in, std::ostream& out, const std::string& foreign_ip,
                            const std::string& local_ip, unsigned short foreign_port,
                            unsigned short local_port, dlib::uint64 connection_id) {
  dlib::incoming_things incoming(foreign_ip, local_ip, foreign_port, local_port);
  dlib::outgoing_things outgoing;
  try {
    // dlib's reader waits for ever: a client that sends nothing, or half a request,
    // would hold its connection, and a thousand such clients would stop the server
    // accepting. The watchdog closes the connection when the deadline passes, and
    // the blocked read then fails.
    DeadlineGuard deadline(watchdog_, connection_id, deadline_);
    const unsigned long maxLength = get_max_content_length();
    dlib::parse_http_request(in, incoming, maxLength);
    // dlib's own size check reads the number from the second byte after the colon, so
    // "Content-Length:9000000000" passes it as 000000000, while its body reader takes
    // the whole number and reserves that much memory at once. So the declared length
    // is checked here, strictly, before the body is read.
    const auto declared = incoming.headers.find("Content-Length");
    if (declared != incoming.headers.end() &&
        !isContentLengthAllowed(declared->second, maxLength)) {
      return;
    }
    dlib::read_body(in, incoming);
    deadline.release();

    const std::string body = on_request(incoming, outgoing);
    if (!body.empty()) dlib::write_http_response(out, outgoing, body);
  } catch (const dlib::http_parse_error&) {
    // A request dlib cannot read gets no answer.
  } catch (const std::exception&) {
    // Nor does one that the router or the token operations reject by throwing (a
    // renewal without text, a damaged grant time), or whose reading failed otherwise.
  }
}

const std::string web_server::on_request(const dlib::incoming_things& incoming,
                                         dlib::outgoing_things&) {
  return buildResponse(dispatchRequest(incoming), *data);
}

}  // namespace vorn
