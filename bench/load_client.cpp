// One epoll loop per thread, non-blocking sockets, a new connection for every request.
#include "bench/load_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// One slot's request in flight: fd is -1 while the slot is idle, sent counts the request bytes
// already written, reply gathers everything received, and started marks when the socket was
// opened, the point latency is measured from.
struct Connection {
  int fd = -1;
  std::uint64_t index = 0;
  std::string request;
  std::size_t sent = 0;
  std::string reply;
  Clock::time_point started;
};

// Returns the body of an HTTP 200 reply, or false for anything else.
bool replyBody(const std::string& reply, std::string& body) {
  // The first check guarantees at least 9 bytes, so the second compare cannot throw; a reply cut
  // short after the version just fails to match "200".
  if (reply.compare(0, 9, "HTTP/1.0 ") != 0 && reply.compare(0, 9, "HTTP/1.1 ") != 0) return false;
  if (reply.compare(9, 3, "200") != 0) return false;
  const auto end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  body = reply.substr(end + 4);
  return true;
}

// Drives `connections` slots from one thread, each with at most one open request; when a request
// finishes, by reply or by failure, its slot starts the next one at once. Indices come from the
// counter shared by all threads, so no index is issued twice. active_ counts open sockets, and the
// loop runs until it falls to zero or the drain deadline passes.
class Loop {
 public:
  Loop(const LoadPlan& plan, int connections, std::atomic<std::uint64_t>& next,
       Clock::time_point stopStarting)
      : plan_(plan), slots_(static_cast<std::size_t>(connections)), next_(next),
        stopStarting_(stopStarting) {
    address_.sin_family = AF_INET;
    address_.sin_port = htons(static_cast<uint16_t>(plan.port));
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  }
  ~Loop() {
    for (Connection& c : slots_) if (c.fd >= 0) ::close(c.fd);
    ::close(epoll_);
  }

  void run() {
    result.latenciesMs.reserve(1 << 16);
    for (std::size_t i = 0; i < slots_.size(); ++i) start(i);
    // Requests in flight when starting stops get this long to finish; a server that
    // holds them longer has failed them.
    const auto drainDeadline = stopStarting_ + std::chrono::seconds(30);
    epoll_event events[256];
    // The 50 ms timeout lets the deadline be checked even when no socket is ready.
    while (active_ > 0 && Clock::now() < drainDeadline) {
      const int n = ::epoll_wait(epoll_, events, 256, 50);
      // data.u64 carries the slot index rather than the fd, so a slot reused for a new socket is
      // found the same way.
      for (int e = 0; e < n; ++e) handle(static_cast<std::size_t>(events[e].data.u64), events[e].events);
    }
    // Whatever is still open past the deadline is closed and counted as failed.
    for (Connection& c : slots_) {
      if (c.fd >= 0) fail(c, "no reply before the drain deadline");
    }
  }

  LoadResult result;
  // The time of this loop's latest reply; runLoad takes the latest one across all loops as the end
  // of the run.
  Clock::time_point lastClose{};

 private:
  // Opens the slot's next connection; a connect that fails at once (ports used up,
  // say) counts as a failed request and is tried again a moment later.
  void start(std::size_t slot) {
    Connection& c = slots_[slot];
    // Once starting time is over the slot stays idle.
    while (Clock::now() < stopStarting_) {
      c.index = next_.fetch_add(1);
      // The limit counts across all threads: with a limit of 1000, whichever slot draws index 1000
      // or higher stops.
      if (plan_.limit != 0 && c.index >= plan_.limit) return;
      c.request = plan_.request(c.index);
      c.sent = 0;
      c.reply.clear();
      c.started = Clock::now();
      c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      // A non-blocking connect normally returns EINPROGRESS; epoll reporting the socket writable
      // later means the connect finished, successfully or not.
      if (c.fd >= 0 &&
          (::connect(c.fd, reinterpret_cast<sockaddr*>(&address_), sizeof address_) == 0 ||
           errno == EINPROGRESS)) {
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.u64 = slot;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event);
        ++active_;
        return;
      }
      const std::string why = std::string("connect: ") + std::strerror(errno);
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
      fail(c, why);
      // The pause keeps a failing connect from spinning at full speed until stopStarting_.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void handle(std::size_t slot, std::uint32_t events) {
    Connection& c = slots_[slot];
    if (c.fd < 0) return;
    // While request bytes remain, the event is writability, and SO_ERROR tells whether the pending
    // connect failed.
    if (c.sent < c.request.size()) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) return finishFailed(slot, std::string("connect: ") + std::strerror(error));
      const ssize_t n = ::send(c.fd, c.request.data() + c.sent, c.request.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) {
        // The socket buffer is full; the rest goes on the next EPOLLOUT.
        if (errno == EAGAIN) return;
        return finishFailed(slot, std::string("send: ") + std::strerror(errno));
      }
      c.sent += static_cast<std::size_t>(n);
      // With the whole request sent, the socket waits for readability instead, so the next event
      // goes to the read branch below.
      if (c.sent == c.request.size()) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = slot;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
      }
      return;
    }
    (void)events;
    char buffer[65536];
    // Reads until EAGAIN (more may follow later) or 0 (the server closed); the reply's end is the
    // close, and Content-Length is not read.
    for (;;) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        c.reply.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) return finishFailed(slot, std::string("recv: ") + std::strerror(errno));
      break;  // the server closed: the reply is complete
    }
    // Latency runs from socket creation to the read that saw the close, so it includes the
    // connect, the send and the server's close.
    const auto now = Clock::now();
    std::string body;
    ::close(c.fd);
    c.fd = -1;
    --active_;
    lastClose = now;
    if (!replyBody(c.reply, body)) {
      fail(c, c.reply.empty() ? "empty reply" : "not a 200 reply: " + c.reply.substr(0, 60));
    } else if (!plan_.acceptReply(c.index, body)) {
      fail(c, "unexpected body: " + body.substr(0, 60));
    } else {
      ++result.completed;
      result.latenciesMs.push_back(std::chrono::duration<double, std::milli>(now - c.started).count());
    }
    // The slot goes straight on to its next request, whatever the outcome.
    start(slot);
  }

  // Closes and decrements itself before calling fail, so fail sees fd -1 and does not decrement
  // active_ a second time.
  void finishFailed(std::size_t slot, const std::string& why) {
    Connection& c = slots_[slot];
    ::close(c.fd);
    c.fd = -1;
    --active_;
    fail(c, why);
    start(slot);
  }

  void fail(Connection& c, const std::string& why) {
    if (c.fd >= 0) {
      ::close(c.fd);
      c.fd = -1;
      --active_;
    }
    ++result.failed;
    // Only the first failure's reason is kept; later ones only add to the count.
    if (result.firstFailure.empty()) result.firstFailure = why;
  }

  const LoadPlan& plan_;
  std::vector<Connection> slots_;
  std::atomic<std::uint64_t>& next_;
  const Clock::time_point stopStarting_;
  sockaddr_in address_{};
  int epoll_ = -1;
  int active_ = 0;
};

}  // namespace

// Nearest rank on a sorted copy: with 10 samples and q 0.5 the rank is ceil(5) = 5, which returns
// the fifth smallest (index 4); q 0 gives the smallest and q 1 the largest.
double LoadResult::latencyMs(double q) const {
  if (latenciesMs.empty()) return 0;
  std::vector<double> sorted = latenciesMs;
  std::sort(sorted.begin(), sorted.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

LoadResult runLoad(const LoadPlan& plan) {
  std::atomic<std::uint64_t> next{0};
  const auto begin = Clock::now();
  const auto stopStarting =
      begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(plan.seconds));
  std::vector<std::unique_ptr<Loop>> loops;
  const int threads = std::max(1, plan.threads);
  for (int t = 0; t < threads; ++t) {
    // Connections are spread as evenly as possible: 10 over 4 threads gives 3, 3, 2 and 2.
    const int share = plan.connections / threads + (t < plan.connections % threads ? 1 : 0);
    loops.push_back(std::make_unique<Loop>(plan, share, next, stopStarting));
  }
  std::vector<std::thread> running;
  // Each thread holds a reference to its unique_ptr in loops, which is not changed again until
  // every thread has been joined.
  for (auto& loop : loops) running.emplace_back([&loop] { loop->run(); });
  for (std::thread& t : running) t.join();

  LoadResult total;
  Clock::time_point end = begin;
  for (auto& loop : loops) {
    total.completed += loop->result.completed;
    total.failed += loop->result.failed;
    if (total.firstFailure.empty()) total.firstFailure = loop->result.firstFailure;
    total.latenciesMs.insert(total.latenciesMs.end(), loop->result.latenciesMs.begin(),
                             loop->result.latenciesMs.end());
    end = std::max(end, loop->lastClose);
  }
  // The run ends at the last reply received, not at stopStarting, so requests drained after it
  // count in the time; if no reply ever came, end stays at begin and seconds is 0.
  total.seconds = std::chrono::duration<double>(end - begin).count();
  return total;
}

}  // namespace bench
