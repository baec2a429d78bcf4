// Fuzzes the HTTP front: the bytes of one connection, whatever they are, go through the
// web server's connection handler exactly as dlib would pass them (an input stream in,
// an output stream out), down through dlib's request parser, the router, the token
// operations and the reply bodies. The handler must never let an exception out (dlib
// would log it and write an error page of its own), never crash, and write either
// nothing or one whole "HTTP/1.0 200 OK" reply whose Content-Length is its body's size.
//
// Input: the connection's bytes as the client sends them, up to its half-close.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "http/web_server.h"
#include "state/data.h"
#include "tokens/token_table.h"

namespace {

// The web server with its connection handler in reach; never started, so no socket
// and no request thread is involved.
class Front : public vorn::web_server {
 public:
  Front(Data& data, vorn::TokenTable& table) : vorn::web_server(data, table) {}
  ~Front() override { clear(); }

  std::string exchange(const std::string& request) {
    std::istringstream in(request);
    std::ostringstream out;
    on_connect(in, out, "10.1.2.3", "127.0.0.1", 40000, 8080, ++connectionId_);
    return out.str();
  }

 private:
  dlib::uint64 connectionId_ = 0;
};

struct Setup {
  Setup() : data("Fuzz Front", "", fuzzing::prepareProcess()), table(data, {}), front(data, table) {}

  // Brings the table back to its one lease, through the operations a server has.
  void resetTable() {
    std::vector<std::string> held;
    table.read(false, [&](const vorn::LeaseList& leases) {
      for (const vorn::TokenLease& lease : leases) held.push_back(lease.tokenId);
    });
    for (const std::string& tokenId : held) table.release(tokenId);
    std::string grant;
    if (!table.acquireToken(vorn::TokenLease(4, 2, data.dateValue, "A1B2C3D4", "alice", "10.0.0.7",
                                       fuzzing::fixedNow, fuzzing::fixedNow + 7200, "PC7", "7.1"),
                            grant)) {
      fuzzing::fail("the table cannot be reset", "");
    }
  }

  Data data;
  vorn::TokenTable table;
  Front front;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// Checks that `reply` is one whole "200 OK" reply; fails the run otherwise.
void checkReply(const std::string& request, const std::string& reply) {
  const std::string detail = "request:\n" + request + "\nreply:\n" + reply;
  const std::string status = "HTTP/1.0 200 OK\r\n";
  if (reply.compare(0, status.size(), status) != 0) fuzzing::fail("not a 200 reply", detail);
  const std::size_t headEnd = reply.find("\r\n\r\n");
  if (headEnd == std::string::npos) fuzzing::fail("the reply head does not end", detail);
  const std::string head = reply.substr(0, headEnd + 2);
  const std::size_t bodySize = reply.size() - headEnd - 4;
  if (bodySize == 0) fuzzing::fail("a reply without a body", detail);
  if (head.find("\r\nContent-Length: " + std::to_string(bodySize) + "\r\n") == std::string::npos) {
    fuzzing::fail("Content-Length is not the body's size", detail);
  }
  if (head.find("\r\nContent-Type: text/html\r\n") == std::string::npos) {
    fuzzing::fail("the reply has no Content-Type text/html", detail);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  fuzzing::prepareProcess();
  Setup& s = setup();
  // Every input starts from the same table, so that one input always takes one path.
  s.data.tokenCount = 2;
  s.data.dateValue = 1798675200;
  s.data.requiredAppVersion.clear();
  s.resetTable();

  const std::string request(reinterpret_cast<const char*>(bytes), size);
  std::string reply;
  try {
    reply = s.front.exchange(request);
  } catch (const std::exception& e) {
    fuzzing::fail("an exception left the connection handler", e.what());
  } catch (...) {
    fuzzing::fail("an exception left the connection handler", "(not a std::exception)");
  }
  if (!reply.empty()) checkReply(request, reply);
  return 0;
}
