// `vorn-bench-shared`: what a grant costs when the pool is kept in etcd, beside the same
// grant on the server's own state. It starts one etcd member of its own on 127.0.0.1
// (Debian's /usr/bin/etcd, ports the OS had free, data in a temporary folder) and, for
// each table size, serves the real state, token table and web server in this process
// twice: once on a record in a fresh state directory, once as the view of a fresh pool
// in that member. Both are driven by the load generator of `vorn-bench`, with grants
// for `size` identifiers in turn, so that after the first round every grant replaces a
// lease and the table keeps its size. One etcd member is the cheapest cluster there
// is: three members on three machines add a network round trip and a quorum to every
// grant.
//
//   vorn-bench-shared [--seconds S] [--connections C] [--sizes 100,1000] [--disk DIR]
//                     [--markdown FILE]
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_ids.h"
#include "bench/listening_port.h"
#include "bench/load_client.h"
#include "bench/state_directory.h"
#include "cluster/shared_pool.h"
#include "http/server_start.h"
#include "log/log.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "state/profile.h"
#include "tokens/token_table.h"

namespace {

constexpr char storeBase[] = "VORN Bench Server";
// Large enough that no grant of the benchmark ever finds the pool empty.
constexpr std::int32_t poolSize = 2000000000;

struct Options {
  double seconds = 3.0;
  int connections = 50;
  std::vector<std::uint32_t> sizes{100, 1000};
  std::string diskParent = "/tmp";
  std::string markdown;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--seconds") o.seconds = std::atof(value.c_str());
    else if (name == "--connections") o.connections = std::atoi(value.c_str());
    else if (name == "--disk") o.diskParent = value;
    else if (name == "--markdown") o.markdown = value;
    else if (name == "--sizes") {
      o.sizes.clear();
      std::istringstream in(value);
      for (std::string item; std::getline(in, item, ',');) {
        o.sizes.push_back(static_cast<std::uint32_t>(std::atol(item.c_str())));
      }
    } else {
      throw std::runtime_error("unknown option " + name);
    }
  }
  return o;
}

// A port of 127.0.0.1 that was free a moment ago.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("no free port");
  return ntohs(address.sin_port);
}

// One etcd member of the benchmark's own, killed and reaped when the object goes; its
// output goes to a file in its data folder.
class EtcdMember {
 public:
  explicit EtcdMember(const std::string& folder) {
    const int clientPort = freePort(), peerPort = freePort();
    url_ = "http://127.0.0.1:" + std::to_string(clientPort);
    const std::string peerUrl = "http://127.0.0.1:" + std::to_string(peerPort);
    const std::vector<std::string> arguments = {
        "/usr/bin/etcd", "--name", "bench", "--data-dir", folder + "/etcd",
        "--listen-client-urls", url_, "--advertise-client-urls", url_,
        "--listen-peer-urls", peerUrl, "--initial-advertise-peer-urls", peerUrl,
        "--initial-cluster", "bench=" + peerUrl, "--log-level", "error"};
    const std::string logPath = folder + "/etcd.log";
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      std::vector<char*> argv;
      for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~EtcdMember() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  EtcdMember(const EtcdMember&) = delete;
  EtcdMember& operator=(const EtcdMember&) = delete;

  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

// A pool in `member` with room for every grant, once etcd answers.
void createPool(const std::string& url, const std::string& name, std::int64_t dateValue) {
  vorn::cluster::SharedPool pool(std::vector<std::string>{url}, name);
  vorn::cluster::PoolChange change;
  change.settings = vorn::cluster::SharedSettings{poolSize, dateValue, "", {}};
  for (int attempt = 0;; ++attempt) {
    try {
      if (pool.commit(0, change).committed) return;
      throw std::runtime_error("the pool " + name + " exists already");
    } catch (const vorn::cluster::StoreUnreachable& e) {
      if (attempt == 300) throw std::runtime_error(std::string("etcd does not answer: ") + e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

std::string grantRequest(std::uint32_t lease) {
  return "GRANT /vorn/token?2&token=" + bench::leaseTokenId(lease) +
         "&login=" + bench::leaseLogin(lease) + "&computer=" + bench::leaseComputer(lease) +
         "&version=" + bench::leaseAppVersion + " HTTP/1.0\r\n\r\n";
}

bool isGrantBody(const std::string& body) {
  if (body.empty() || body.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < body.size(); i += 2) {
    if (body[i] < 'A' || body[i] > 'P' || body[i + 1] < 'a' || body[i + 1] > 'p') return false;
  }
  return true;
}

struct Row {
  std::string store;
  std::uint32_t size = 0;
  bench::LoadResult result;
  // Of the shared pool only: etcd round trips per grant, their mean time, and changes
  // planned again because the pool had moved on.
  double roundTripsPerGrant = -1, roundTripUs = 0;
  std::uint64_t conflicts = 0;
};

bench::LoadResult grantLoad(const Options& o, int port, std::uint32_t size) {
  bench::LoadPlan plan;
  plan.port = port;
  plan.connections = o.connections;
  plan.seconds = o.seconds;
  plan.request = [size](std::uint64_t i) { return grantRequest(static_cast<std::uint32_t>(i % size)); };
  plan.acceptReply = [](std::uint64_t, const std::string& body) { return isGrantBody(body); };
  return bench::runLoad(plan);
}

// A record with the wanted pool, on 127.0.0.1 at a port the OS picks, in the state
// directory now named in STATE_DIRECTORY.
void seedRecord(platform::RecordStore& store) {
  Data seed(storeBase, "", store);
  seed.tokenCount = poolSize;
  seed.port = 0;
  seed.listenAddress = "127.0.0.1";
  if (!seed.saveState({})) throw std::runtime_error("the record could not be saved");
}

Row localRow(const Options& o, std::uint32_t size) {
  bench::StateDirectory state(o.diskParent);
  const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  seedRecord(*store);
  Data data(storeBase, "", *store);
  vorn::TokenTable table(data, data.takeLoadedLeases());
  const std::unique_ptr<vorn::web_server> server = vorn::startServer(data, table);
  if (!server) throw std::runtime_error("the local server did not start");
  return {"local (" + o.diskParent + ")", size, grantLoad(o, bench::listeningPort(*server), size)};
}

Row sharedRow(const Options& o, std::uint32_t size, const std::string& url) {
  bench::StateDirectory state(o.diskParent);
  const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  seedRecord(*store);
  Data data(storeBase, "", *store);
  const std::string poolName = "bench-" + std::to_string(size);
  createPool(url, poolName, data.dateValue);
  vorn::cluster::SharedPool pool(std::vector<std::string>{url}, poolName);
  const vorn::cluster::PoolState loaded = pool.load();
  Row row{"etcd, 1 member", size, {}};
  {
    vorn::TokenTable table(data, data.takeLoadedLeases(), pool, loaded);
    const std::unique_ptr<vorn::web_server> server = vorn::startServer(data, table);
    if (!server) throw std::runtime_error("the shared server did not start");
    const vorn::cluster::PoolStatistics before = pool.statistics();
    row.result = grantLoad(o, bench::listeningPort(*server), size);
    const vorn::cluster::PoolStatistics after = pool.statistics();
    const double trips = static_cast<double>(after.roundTrips - before.roundTrips);
    if (row.result.completed > 0) row.roundTripsPerGrant = trips / row.result.completed;
    if (trips > 0) row.roundTripUs = (after.roundTripMicroseconds - before.roundTripMicroseconds) / trips;
    row.conflicts = after.conflicts - before.conflicts;
  }
  return row;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void writeTable(std::ostream& out, const std::vector<Row>& rows) {
  out << "| store | leases | grants/s | p50 ms | p99 ms | failed | etcd round trips per grant "
         "| mean round trip µs | replanned |\n"
      << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const Row& r : rows) {
    const bool shared = r.roundTripsPerGrant >= 0;
    out << "| " << r.store << " | " << r.size << " | " << fixed(r.result.requestsPerSecond(), 0)
        << " | " << fixed(r.result.latencyMs(0.5), 2) << " | " << fixed(r.result.latencyMs(0.99), 2)
        << " | " << r.result.failed << " | " << (shared ? fixed(r.roundTripsPerGrant, 2) : "-")
        << " | " << (shared ? fixed(r.roundTripUs, 0) : "-") << " | "
        << (shared ? std::to_string(r.conflicts) : "-") << " |\n";
  }
  for (const Row& r : rows) {
    if (!r.result.firstFailure.empty()) {
      out << "\nFirst failure, " << r.store << " at " << r.size << ": " << r.result.firstFailure
          << "\n";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parseOptions(argc, argv);
    vorn::initProfile();
    // The server's own log lines would drown the table.
    sharedLog.threshold = 300;
    bench::StateDirectory etcdFolder(o.diskParent);
    const EtcdMember member(etcdFolder.path());
    std::vector<Row> rows;
    for (const std::uint32_t size : o.sizes) {
      rows.push_back(localRow(o, size));
      rows.push_back(sharedRow(o, size, member.url()));
    }
    writeTable(std::cout, rows);
    if (!o.markdown.empty()) {
      std::ofstream file(o.markdown);
      writeTable(file, rows);
    }
  } catch (const std::exception& e) {
    std::cerr << "vorn-bench-shared: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
