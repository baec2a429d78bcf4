// `make bench`: measures the VORN server against the ceiling of the HTTP layer it is
// built on, in one run, on this machine. For each table size it starts a fresh bench
// server, measures its peak memory with a thousand idle connections open, then drives
// the VORN server with the same load generator as the ceiling server: grants,
// renewals, a 90/10 mix of the two, the probe and the status page. Every figure is
// paired with a measurement of the ceiling taken just before it, so that a change in
// the machine's other load during the run touches both sides of a ratio alike. The grant, renewal
// and mix loads are measured twice: with the record on the disk that holds
// /var/lib (the real case), and with it on a tmpfs, where the flush to the device
// costs nothing and what remains is the processor's share of the same code path.
// Prints the tables, and writes them as Markdown when asked.
//
//   vorn-bench [--seconds S] [--connections C] [--threads T] [--sizes 100,1000,10000,100000]
//              [--idle N] [--disk DIR] [--tmpfs DIR|none] [--markdown FILE]
//              [--workloads grant,renewal,mix,probe,status] [--server-prefix WORD,WORD...]
//   --idle 0 leaves out the memory figures; --server-prefix runs the bench server under
//   another program (a profiler: valgrind,--tool=callgrind).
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
#include "bench/load_client.h"
#include "bench/system_control.h"

namespace {

struct Options {
  double seconds = 3.0;
  int connections = 50;
  int threads = 1;
  std::vector<std::uint32_t> sizes{100, 1000, 10000, 100000};
  int idle = 1000;
  std::string diskParent = "/tmp";
  std::string tmpfsParent = "/dev/shm";
  std::string markdown;
  std::vector<std::string> workloads{"grant", "renewal", "mix", "probe", "status"};
  std::vector<std::string> serverPrefix;

  bool wants(const std::string& workload) const {
    for (const std::string& w : workloads) if (w == workload) return true;
    return false;
  }
};

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) items.push_back(item);
  return items;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--seconds") o.seconds = std::atof(value.c_str());
    else if (name == "--connections") o.connections = std::atoi(value.c_str());
    else if (name == "--threads") o.threads = std::atoi(value.c_str());
    else if (name == "--idle") o.idle = std::atoi(value.c_str());
    else if (name == "--disk") o.diskParent = value;
    else if (name == "--tmpfs") o.tmpfsParent = value == "none" ? "" : value;
    else if (name == "--markdown") o.markdown = value;
    else if (name == "--workloads") o.workloads = splitList(value);
    else if (name == "--server-prefix") o.serverPrefix = splitList(value);
    else if (name == "--sizes") {
      o.sizes.clear();
      for (const std::string& item : splitList(value)) o.sizes.push_back(static_cast<std::uint32_t>(std::atol(item.c_str())));
    } else {
      throw std::runtime_error("unknown option " + name);
    }
  }
  return o;
}

// A started server and the port it listens on.
struct Server {
  std::unique_ptr<bench::LineDrivenProcess> process;
  int port = 0;
};

Server startServer(const std::vector<std::string>& arguments) {
  Server s;
  s.process = std::make_unique<bench::LineDrivenProcess>(arguments);
  // A profiler that runs the server may write lines of its own first.
  std::string line;
  do {
    line = s.process->readLine(30000);
  } while (!line.empty() && line.rfind("port ", 0) != 0 && line.rfind("error", 0) != 0);
  if (line.rfind("port ", 0) != 0) throw std::runtime_error("server did not start: " + line);
  s.port = std::atoi(line.c_str() + 5);
  return s;
}

// What a fill reports besides the renewal texts.
struct Filled {
  double loadMs = 0;
  long residentKb = -1;
};

// Fills the bench server's table and returns the encoded renewal texts of its leases.
std::vector<std::string> fill(Server& server, std::uint32_t size, Filled* filled = nullptr) {
  server.process->sendLine("fill " + std::to_string(size));
  const std::string line = server.process->readLine(120000);
  std::istringstream in(line);
  std::string word, count, path;
  Filled report;
  in >> word >> count >> path >> report.loadMs >> report.residentKb;
  if (word != "filled") throw std::runtime_error("fill failed: " + line);
  if (filled != nullptr) *filled = report;
  std::vector<std::string> texts;
  std::ifstream file(path);
  std::string text;
  while (std::getline(file, text)) texts.push_back(text);
  if (texts.size() != size) throw std::runtime_error("renewal file incomplete: " + path);
  return texts;
}

std::string grantRequest(std::uint32_t lease) {
  return "GRANT /vorn/token?2&token=" + bench::leaseTokenId(lease) +
         "&login=" + bench::leaseLogin(lease) + "&computer=" + bench::leaseComputer(lease) +
         "&version=" + bench::leaseAppVersion + " HTTP/1.0\r\n\r\n";
}

std::string renewalRequest(const std::string& encoded) {
  return "RENEW /vorn/token?2&" + encoded + " HTTP/1.0\r\n\r\n";
}

const std::string probeRequest = "GET /vorn/probe HTTP/1.0\r\n\r\n";
const std::string statusRequest = "GET / HTTP/1.0\r\n\r\n";

bool isGrantBody(const std::string& body) {
  if (body.empty() || body.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < body.size(); i += 2) {
    if (body[i] < 'A' || body[i] > 'P' || body[i + 1] < 'a' || body[i + 1] > 'p') return false;
  }
  return true;
}

// The bench server's saves during one load: "stats" answered after it.
struct Saves {
  bool known = false;
  double commits = 0;
  double changes = 0;
  double p50Us = 0;
  double p99Us = 0;
};

struct Row {
  std::string storage;
  std::uint32_t size;
  std::string workload;
  bench::LoadResult result;
  double ceiling;  // requests per second of the ceiling, measured just before
  Saves saves;
  double diskBusyPercent = -1;  // of the time of the load, -1 when not on a disk
};

struct MemoryRow {
  std::uint32_t size;
  long tableOnlyKb;
  long withIdleKb;
  int established;
  long threads;
  long afterRunsKb = -1;
  double loadMs = 0;
  long loadedRssKb = -1;
};

Saves takeSaves(Server& server) {
  server.process->sendLine("stats");
  const std::string line = server.process->readLine(10000);
  std::istringstream in(line);
  std::string word;
  double snapshots = 0, failures = 0;
  Saves saves;
  in >> word >> saves.commits >> saves.changes >> snapshots >> failures >> saves.p50Us >> saves.p99Us;
  saves.known = word == "stats" && static_cast<bool>(in);
  return saves;
}

class Bench {
 public:
  explicit Bench(Options options) : o_(std::move(options)), dir_(bench::ownDirectory()) {}

  void run() {
    bench::raiseOpenFileLimit();
    loadBefore_ = bench::loadAverage();
    Server ceiling = startServer({dir_ + "/vorn-ceiling-server"});
    ceiling_ = &ceiling;
    if (o_.idle > 0) ceilingMemory_ = idleMemory(ceiling, 0);

    for (std::uint32_t size : o_.sizes) {
      Server server = startServer(benchServerCommand(o_.diskParent));
      Filled filled;
      fill(server, size, &filled);
      MemoryRow memory{size, -1, -1, 0, 0};
      if (o_.idle > 0) memory = idleMemory(server, size);
      memory.loadMs = filled.loadMs;
      memory.loadedRssKb = filled.residentKb;

      tokenLoads(server, size, o_.diskParent);
      if (o_.wants("probe")) measure("probe", server, size, o_.diskParent, probePlan());
      if (o_.wants("status")) {
        fill(server, size);
        bench::LoadPlan status = basePlan();
        status.request = [](std::uint64_t) { return statusRequest; };
        status.acceptReply = [](std::uint64_t, const std::string& body) {
          return body.rfind("<meta", 0) == 0 && body.find("</html>") != std::string::npos;
        };
        measure("status page", server, size, o_.diskParent, status);
      }
      if (o_.idle > 0) memory.afterRunsKb = bench::statusKilobytes(server.process->pid(), "VmHWM");
      memoryRows_.push_back(memory);
    }

    if (!o_.tmpfsParent.empty()) {
      for (std::uint32_t size : o_.sizes) {
        Server server = startServer(benchServerCommand(o_.tmpfsParent));
        tokenLoads(server, size, o_.tmpfsParent);
      }
    }
    ceiling_ = nullptr;
    loadAfter_ = bench::loadAverage();
  }

  void print(std::ostream& out, bool markdown) const {
    const unsigned cores = std::thread::hardware_concurrency();
    out << (markdown ? "" : "\n") << "Cores: " << cores << ".  Load average (1 min) before: "
        << loadBefore_ << ", after: " << loadAfter_ << ".  " << o_.connections
        << " requests in flight, " << o_.seconds << " s per figure, one request per connection.\n\n";
    char line[256];
    if (markdown) {
      out << "| record on | leases | workload | req/s | median ms | p99 ms | ceiling req/s | x ceiling | failed "
             "| flush median ms | flush p99 ms | changes/flush | disk busy |\n"
          << "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    } else {
      std::snprintf(line, sizeof line, "%-10s %7s  %-12s %9s %10s %9s %14s %10s %7s %9s %9s %9s %6s\n",
                    "record on", "leases", "workload", "req/s", "median ms", "p99 ms",
                    "ceiling req/s", "x ceiling", "failed", "flush p50", "flush p99", "changes/", "disk");
      out << line;
    }
    for (const Row& r : rows_) {
      const std::string& storage = r.storage;
      const std::string ratio = r.ceiling > 0 ? fixed(r.result.requestsPerSecond() / r.ceiling, 3) : "-";
      const bool saved = r.saves.known && r.saves.commits > 0;
      const std::string flush50 = saved ? fixed(r.saves.p50Us / 1000, 2) : "-";
      const std::string flush99 = saved ? fixed(r.saves.p99Us / 1000, 2) : "-";
      const std::string perFlush = saved ? fixed(r.saves.changes / r.saves.commits, 1) : "-";
      const std::string busy = r.diskBusyPercent < 0 ? "-" : fixed(r.diskBusyPercent, 0) + "%";
      if (markdown) {
        out << "| " << storage << " | " << r.size << " | " << r.workload << " | "
            << fixed(r.result.requestsPerSecond(), 0) << " | " << fixed(r.result.latencyMs(0.5), 2)
            << " | " << fixed(r.result.latencyMs(0.99), 2) << " | " << fixed(r.ceiling, 0) << " | "
            << ratio << " | " << r.result.failed << " | " << flush50 << " | " << flush99 << " | "
            << perFlush << " | " << busy << " |\n";
      } else {
        std::snprintf(line, sizeof line,
                      "%-10s %7u  %-12s %9.0f %10.2f %9.2f %14.0f %10s %7llu %9s %9s %9s %6s\n",
                      storage.c_str(), r.size, r.workload.c_str(), r.result.requestsPerSecond(),
                      r.result.latencyMs(0.5), r.result.latencyMs(0.99), r.ceiling, ratio.c_str(),
                      static_cast<unsigned long long>(r.result.failed), flush50.c_str(),
                      flush99.c_str(), perFlush.c_str(), busy.c_str());
        out << line;
      }
    }
    out << "\n";
    if (markdown) {
      out << "| server | leases | load ms | RSS once loaded | peak RSS, table only | peak RSS, " << o_.idle
          << " idle connections | connections open | threads | peak RSS after the load runs |\n"
          << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    } else {
      out << "Resident memory, MiB (RSS once loaded: VmRSS; the others peak, VmHWM):\n";
      std::snprintf(line, sizeof line, "%-8s %7s %8s %10s %12s %18s %12s %8s %16s\n", "server",
                    "leases", "load ms", "loaded", "table only", "+idle connections",
                    "connections", "threads", "after load runs");
      out << line;
    }
    std::vector<std::pair<std::string, MemoryRow>> all;
    if (o_.idle > 0) all.emplace_back("ceiling", ceilingMemory_);
    for (const MemoryRow& m : memoryRows_) all.emplace_back("VORN", m);
    for (const auto& [name, m] : all) {
      const std::string size = name == "ceiling" ? "-" : std::to_string(m.size);
      const std::string after = m.afterRunsKb < 0 ? "-" : mib(m.afterRunsKb);
      const std::string loadMs = name == "ceiling" ? "-" : fixed(m.loadMs, 0);
      const std::string loaded = m.loadedRssKb < 0 ? "-" : mib(m.loadedRssKb);
      if (markdown) {
        out << "| " << name << " | " << size << " | " << loadMs << " | " << loaded << " | "
            << mib(m.tableOnlyKb) << " | " << mib(m.withIdleKb) << " | " << m.established << " | "
            << m.threads << " | " << after << " |\n";
      } else {
        std::snprintf(line, sizeof line, "%-8s %7s %8s %10s %12s %18s %12d %8ld %16s\n", name.c_str(),
                      size.c_str(), loadMs.c_str(), loaded.c_str(), mib(m.tableOnlyKb).c_str(),
                      mib(m.withIdleKb).c_str(), m.established, m.threads, after.c_str());
        out << line;
      }
    }
    for (const Row& r : rows_) {
      if (!r.result.firstFailure.empty()) {
        out << (markdown ? "\n" : "") << "First failure, " << r.workload << " at " << r.size
            << ": " << r.result.firstFailure << "\n";
      }
    }
  }

 private:
  static std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
  }
  static std::string mib(long kb) { return kb < 0 ? "?" : fixed(kb / 1024.0, 1); }

  std::vector<std::string> benchServerCommand(const std::string& stateParent) const {
    std::vector<std::string> command = o_.serverPrefix;
    command.push_back(dir_ + "/vorn-bench-server");
    command.push_back(stateParent);
    return command;
  }

  bench::LoadPlan basePlan() const {
    bench::LoadPlan plan;
    plan.connections = o_.connections;
    plan.threads = o_.threads;
    plan.seconds = o_.seconds;
    return plan;
  }

  bench::LoadPlan probePlan() const {
    bench::LoadPlan plan = basePlan();
    plan.request = [](std::uint64_t) { return probeRequest; };
    plan.acceptReply = [](std::uint64_t, const std::string& body) { return body == "OK"; };
    return plan;
  }

  // Grants, renewals and the mix, each on a freshly filled table so that every
  // renewal text names a lease that is there. Grants go to identifiers of the table,
  // consecutive requests to different ones: each replaces the lease of its
  // identifier, so the table keeps its size while every grant does a grant's work.
  void tokenLoads(Server& server, std::uint32_t size, const std::string& storage) {
    if (o_.wants("grant")) grantLoad(server, size, storage);
    if (o_.wants("renewal")) renewalLoad(server, size, storage);
    if (o_.wants("mix")) mixLoad(server, size, storage);
  }

  void grantLoad(Server& server, std::uint32_t size, const std::string& storage) {
    fill(server, size);
    bench::LoadPlan grants = basePlan();
    grants.request = [size](std::uint64_t i) { return grantRequest(static_cast<std::uint32_t>(i % size)); };
    grants.acceptReply = [](std::uint64_t, const std::string& body) { return isGrantBody(body); };
    measure("grant", server, size, storage, grants);
  }

  void renewalLoad(Server& server, std::uint32_t size, const std::string& storage) {
    auto renewals = std::make_shared<std::vector<std::string>>(fill(server, size));
    bench::LoadPlan renew = basePlan();
    renew.request = [renewals](std::uint64_t i) { return renewalRequest((*renewals)[i % renewals->size()]); };
    renew.acceptReply = [](std::uint64_t, const std::string& body) { return body == "OK"; };
    measure("renewal", server, size, storage, renew);
  }

  void mixLoad(Server& server, std::uint32_t size, const std::string& storage) {
    // Grants take the last tenth of the table, renewals the rest, so that no grant
    // replaces a lease that a renewal text names.
    auto renewals = std::make_shared<std::vector<std::string>>(fill(server, size));
    const std::uint32_t grantShare = std::max<std::uint32_t>(1, size / 10);
    const std::uint32_t renewShare = size - grantShare;
    bench::LoadPlan mix = basePlan();
    mix.request = [renewals, grantShare, renewShare](std::uint64_t i) {
      if (i % 10 == 9) return grantRequest(renewShare + static_cast<std::uint32_t>((i / 10) % grantShare));
      return renewalRequest((*renewals)[i % renewShare]);
    };
    mix.acceptReply = [](std::uint64_t i, const std::string& body) {
      return i % 10 == 9 ? isGrantBody(body) : body == "OK";
    };
    measure("mix 90/10", server, size, storage, mix);
  }

  // Measures the ceiling, then `plan` against `server`, and keeps both in one row.
  void measure(const std::string& workload, Server& server, std::uint32_t size,
               const std::string& storage, bench::LoadPlan plan) {
    bench::LoadPlan top = probePlan();
    top.port = ceiling_->port;
    const double ceiling = bench::runLoad(top).requestsPerSecond();
    plan.port = server.port;
    std::cerr << "  " << storage << " " << size << " leases: " << workload << " ..." << std::flush;
    takeSaves(server);
    const long busyBefore = bench::diskBusyMilliseconds(storage);
    const auto started = std::chrono::steady_clock::now();
    Row row{storage, size, workload, bench::runLoad(plan), ceiling};
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    const long busyAfter = bench::diskBusyMilliseconds(storage);
    row.saves = takeSaves(server);
    if (busyBefore >= 0 && busyAfter >= busyBefore && elapsedMs > 0) {
      row.diskBusyPercent = 100.0 * static_cast<double>(busyAfter - busyBefore) / elapsedMs;
    }
    std::cerr << " " << fixed(row.result.requestsPerSecond(), 0) << " req/s (ceiling "
              << fixed(ceiling, 0) << ")" << std::endl;
    rows_.push_back(row);
  }

  // Peak memory of a server with `o_.idle` idle connections open. The connections are
  // closed again before the function returns, well inside the server's ten-second
  // deadline for a request.
  MemoryRow idleMemory(Server& server, std::uint32_t size) {
    const int pid = server.process->pid();
    MemoryRow row{size, bench::statusKilobytes(pid, "VmHWM"), -1, 0, 0};
    const long threadsBefore = bench::threadCount(pid);
    {
      bench::IdleConnections idle(server.port, o_.idle);
      row.established = idle.established();
      // dlib starts a thread per accepted connection: wait until they are all there.
      for (int i = 0; i < 60 && bench::threadCount(pid) < threadsBefore + row.established; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      row.threads = bench::threadCount(pid);
      row.withIdleKb = bench::statusKilobytes(pid, "VmHWM");
    }
    // Let the connection threads end before anything is measured.
    for (int i = 0; i < 100 && bench::threadCount(pid) > threadsBefore + 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return row;
  }

  Options o_;
  std::string dir_;
  std::string loadBefore_, loadAfter_;
  std::vector<Row> rows_;
  std::vector<MemoryRow> memoryRows_;
  MemoryRow ceilingMemory_{};
  // The ceiling server while run() runs.
  Server* ceiling_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parseOptions(argc, argv);
    Bench bench(o);
    bench.run();
    bench.print(std::cout, false);
    if (!o.markdown.empty()) {
      std::ofstream out(o.markdown);
      bench.print(out, true);
      std::cout << "\nMarkdown tables written to " << o.markdown << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "vorn-bench: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
