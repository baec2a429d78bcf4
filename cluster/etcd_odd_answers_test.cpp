// The etcd client against a member on a real socket that answers HTTP 200 with bodies
// etcd never writes: every call reports the cluster unreachable, and nothing else
// escapes or ends the process.
#include <dlib/server.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>

#include "cluster/etcd_client.h"

namespace {

using namespace std::chrono_literals;
using vorn::cluster::EtcdClient;
using vorn::cluster::StoreUnreachable;

// A member that reads each request whole and answers it with HTTP 200 and the body the
// test set, then closes.
class OddMember : public dlib::server_iostream {
 public:
  // Binding port 0 lets the system pick a free port. The promise fulfilled in
  // on_listening_port_assigned holds the constructor for up to ten seconds, until
  // get_listening_port gives a real port for endpoint().
  OddMember() {
    std::future<void> assigned = assigned_.get_future();
    set_listening_ip("127.0.0.1");
    set_listening_port(0);
    start_async();
    if (assigned.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "the member did not start";
  }
  // clear() shuts the server down before mutex_ and body_, which its connection handlers use, are
  // destroyed.
  ~OddMember() override { clear(); }

  // Locked because on_connect reads body_ on the server's own threads while the test changes it.
  void answerWith(std::string body) {
    std::lock_guard<std::mutex> guard(mutex_);
    body_ = std::move(body);
  }
  std::string endpoint() { return "http://127.0.0.1:" + std::to_string(get_listening_port()); }

 private:
  // The request is read whole before answering, headers and then Content-Length bytes. Connection:
  // close makes each request use a fresh connection.
  void on_connect(std::istream& in, std::ostream& out, const std::string&, const std::string&,
                  unsigned short, unsigned short, dlib::uint64) override {
    std::size_t length = 0;
    // getline leaves the '\r' of each CRLF line, so the blank line that ends the headers arrives
    // as "\r". An empty line or the end of the stream also stops the loop.
    for (std::string line; std::getline(in, line) && line != "\r" && !line.empty();) {
      const std::string name = "content-length:";
      std::string start = line.substr(0, name.size());
      for (char& c : start) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The name is compared in lower case, so "Content-Length: 42" gives 42; stoul skips the
      // blank after the colon.
      if (start == name) length = std::stoul(line.substr(name.size()));
    }
    // With no Content-Length header, length stays 0 and no body is read.
    std::string request(length, '\0');
    in.read(&request[0], static_cast<std::streamsize>(length));
    std::string body;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // The body is copied under the lock so that writing the answer does not hold the mutex.
      body = body_;
    }
    out << "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " << body.size()
        << "\r\nConnection: close\r\n\r\n"
        << body;
    out.flush();
  }
  void on_listening_port_assigned() override { assigned_.set_value(); }

  std::mutex mutex_;
  std::string body_;
  std::promise<void> assigned_;
};

// Turns a call into a short word, so that EXPECT_EQ shows which way it ended and the text of any
// other exception that escaped.
std::string outcomeOf(const std::function<void()>& call) {
  try {
    call();
    return "answer";
  } catch (const StoreUnreachable&) {
    return "unreachable";
  } catch (const std::exception& e) {
    return std::string("escaped: ") + e.what();
  }
}

TEST(EtcdOddAnswers, EveryCallReportsTheClusterUnreachable) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"not JSON", "<html>ok</html>"},
      {"an array", "[]"},
      {"a header that is a string", R"({"header":"1"})"},
      {"numbers beyond 64 bits", R"({"header":{"revision":18446744073709551615},"ID":18446744073709551615,"succeeded":true})"},
      {"numbers that are fractions", R"({"header":{"revision":1.5},"ID":1.5,"succeeded":true})"},
      {"numbers with a sign", R"({"header":{"revision":"+1"},"ID":"+7","succeeded":true})"},
      {"objects for lists and numbers", R"({"header":{"revision":"1"},"kvs":{},"ID":{},"responses":{}})"},
  };
  // One member serves all cases; answerWith swaps its body between them.
  OddMember member;
  const EtcdClient client(std::vector<std::string>{member.endpoint()}, 5s);
  for (const Case& c : cases) {
    member.answerWith(c.body);
    // Each of the three calls must throw StoreUnreachable for every odd body. An answer or any
    // other exception fails, with the call and case named.
    EXPECT_EQ(outcomeOf([&] { client.range("/vorn/", "", {}); }), "unreachable") << "range: " << c.name;
    EXPECT_EQ(outcomeOf([&] { client.transaction({}, {}, {}); }), "unreachable") << "transaction: " << c.name;
    EXPECT_EQ(outcomeOf([&] { client.grantLease(60); }), "unreachable") << "lease: " << c.name;
  }
}

}  // namespace
