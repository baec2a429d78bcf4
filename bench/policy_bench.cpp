// `vorn-bench-policy`: what the seat policy costs, with the benchmark's policy of 1,000
// rules and groups of 10,000 names (bench/bench_policy.h), which every client of the
// load falls under and which refuses none of them.
//   - Grants at 100 and 100,000 leases through the bench server (vorn-bench-server, the
//     real state, token table and web server on a socket), its state on a tmpfs so that
//     the rules and not the disk are measured: at each size without a policy, then with
//     the policy stored beside the record before the server starts, each paired with
//     the ceiling server measured just before it, as `vorn-bench` does. The figure is
//     the ratio of the two grant rates (with over without), and each one's over its
//     ceiling. Every reply must be a grant.
//   - `vornctl policy load` of the policy into the real `vorn-server`, set up through
//     its own `vornctl` and holding 100,000 leases (written into its record before it
//     starts; its scrape must count them): the time from the command's start to its
//     return, when the policy is in force, a few times; the median and the worst.
//     `vornctl policy check` must pass against that server's pool first.
//
//   vorn-bench-policy [--seconds S] [--connections C] [--sizes 100,100000] [--tmpfs DIR]
//                     [--server BUILD] [--loads N] [--rounds N] [--markdown FILE]
//   --server: the build folder of the vorn-server and vornctl measured (the one that
//   holds this program); --loads: how many policy loads (5); --rounds: how many pairs
//   of grant figures at each size (1), the policy's measured first in every second one.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

#include "app/fixed_texts.h"
#include "bench/bench_ids.h"
#include "bench/bench_policy.h"
#include "bench/lease_table.h"
#include "bench/load_client.h"
#include "bench/server_program.h"
#include "bench/system_control.h"
#include "platform/clock.h"
#include "platform/record_store.h"
#include "policy/policy_parser.h"
#include "policy/seat_rules.h"
#include "state/data.h"
#include "state/profile.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t leasesForTheLoad = 100000;

struct Options {
  double seconds = 3.0;
  int connections = 50;
  std::vector<std::uint32_t> sizes{100, 100000};
  std::string tmpfsParent = "/dev/shm";
  std::string serverBuild;
  int loads = 5;
  int rounds = 1;
  std::string markdown;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  o.serverBuild = bench::ownDirectory() + "/..";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--seconds") o.seconds = std::atof(value.c_str());
    else if (name == "--connections") o.connections = std::atoi(value.c_str());
    else if (name == "--tmpfs") o.tmpfsParent = value;
    else if (name == "--server") o.serverBuild = value;
    else if (name == "--loads") o.loads = std::atoi(value.c_str());
    else if (name == "--rounds") o.rounds = std::atoi(value.c_str());
    else if (name == "--markdown") o.markdown = value;
    else if (name == "--sizes") {
      o.sizes.clear();
      std::istringstream in(value);
      std::string item;
      while (std::getline(in, item, ',')) o.sizes.push_back(static_cast<std::uint32_t>(std::atol(item.c_str())));
    } else {
      throw std::runtime_error("unknown option " + name);
    }
  }
  return o;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A server steered by lines (vorn-bench-server, vorn-ceiling-server), once it serves.
struct LineServer {
  std::unique_ptr<bench::LineDrivenProcess> process;
  int port = 0;

  explicit LineServer(const std::vector<std::string>& arguments)
      : process(std::make_unique<bench::LineDrivenProcess>(arguments)) {
    const std::string line = process->readLine(30000);
    if (line.rfind("port ", 0) != 0) throw std::runtime_error("server did not start: " + line);
    port = std::atoi(line.c_str() + 5);
  }

  // Sends `command` and returns the answer, which must begin with `expected`.
  std::string ask(const std::string& command, const std::string& expected, int timeoutMs) {
    process->sendLine(command);
    const std::string line = process->readLine(timeoutMs);
    if (line.rfind(expected, 0) != 0) throw std::runtime_error(command + " failed: " + line);
    return line;
  }
};

bool isGrantBody(const std::string& body) {
  if (body.empty() || body.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < body.size(); i += 2) {
    if (body[i] < 'A' || body[i] > 'P' || body[i + 1] < 'a' || body[i + 1] > 'p') return false;
  }
  return true;
}

std::string grantRequest(std::uint32_t lease) {
  return "GRANT /vorn/token?2&token=" + bench::leaseTokenId(lease) + "&login=" + bench::leaseLogin(lease) +
         "&computer=" + bench::leaseComputer(lease) + "&version=" + bench::leaseAppVersion +
         " HTTP/1.0\r\n\r\n";
}

struct Measured {
  bench::LoadResult grants;
  double ceiling = 0;
};

struct GrantRow {
  std::uint32_t size = 0;
  Measured without, with;

  // The rate with the policy over the rate without, each first divided by the ceiling
  // measured just before it: what is left when the machine's other load moved between
  // the two.
  double overCeilings() const {
    const double withoutShare = without.grants.requestsPerSecond() / without.ceiling;
    return withoutShare > 0 ? with.grants.requestsPerSecond() / with.ceiling / withoutShare : 0;
  }
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct LoadFigures {
  std::vector<double> ms;
  std::string failure;
};

class PolicyBench {
 public:
  explicit PolicyBench(Options o) : o_(std::move(o)), dir_(bench::ownDirectory()) {}

  void run() {
    bench::raiseOpenFileLimit();
    policyPath_ = o_.tmpfsParent + "/vorn-bench-policy-" + std::to_string(::getpid()) + ".policy";
    const std::string text = bench::benchPolicy();
    if (text.size() > vorn::policy::maxPolicyBytes) throw std::runtime_error("the bench policy is too long");
    const vorn::policy::ParsedPolicy parsed = vorn::policy::parsePolicy(text);
    if (!parsed.errors.empty()) throw std::runtime_error("the bench policy has errors: " + parsed.errors[0].message);
    policyBytes_ = text.size();
    policyRules_ = parsed.policy.rules.size();
    policyGroups_ = parsed.policy.groups.size();
    countRulesPerClient(vorn::policy::SeatRules(parsed.policy, text));
    std::ofstream(policyPath_, std::ios::binary) << text;
    loadBefore_ = bench::loadAverage();
    try {
      grantFigures();
      loadFigures();
    } catch (...) {
      std::remove(policyPath_.c_str());
      throw;
    }
    std::remove(policyPath_.c_str());
    loadAfter_ = bench::loadAverage();
  }

  void print(std::ostream& out) const {
    out << "Load average (1 min) before: " << loadBefore_ << ", after: " << loadAfter_ << ".  The policy: "
        << policyRules_ << " rules, " << policyGroups_ << " groups, " << policyBytes_ << " bytes; "
        << fewestRules_ << " to " << mostRules_ << " rules apply to each client of 100,000.  "
        << o_.connections << " requests in flight, " << o_.seconds << " s per figure, state on "
        << o_.tmpfsParent << ".\n\n";
    out << "| leases | grants/s, no policy | its ceiling | x ceiling | grants/s, policy | its ceiling | x ceiling "
           "| policy / no policy | the same, each over its ceiling | failed | goal |\n"
        << "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
    for (const GrantRow& r : rows_) {
      const double without = r.without.grants.requestsPerSecond();
      const double with = r.with.grants.requestsPerSecond();
      out << "| " << r.size << " | " << fixed(without, 0) << " | " << fixed(r.without.ceiling, 0) << " | "
          << fixed(without / r.without.ceiling, 3) << " | " << fixed(with, 0) << " | "
          << fixed(r.with.ceiling, 0) << " | " << fixed(with / r.with.ceiling, 3) << " | "
          << fixed(without > 0 ? with / without : 0, 3) << " | " << fixed(r.overCeilings(), 3) << " | "
          << r.without.grants.failed + r.with.grants.failed << " | >= 0.9 |\n";
    }
    if (o_.rounds > 1) {
      for (std::uint32_t size : o_.sizes) {
        std::vector<double> raw, normalised;
        for (const GrantRow& r : rows_) {
          if (r.size != size) continue;
          raw.push_back(r.without.grants.requestsPerSecond() > 0
                            ? r.with.grants.requestsPerSecond() / r.without.grants.requestsPerSecond()
                            : 0);
          normalised.push_back(r.overCeilings());
        }
        out << "\nMedian of " << raw.size() << " rounds at " << size << " leases: policy / no policy "
            << fixed(median(raw), 3) << ", each over its ceiling " << fixed(median(normalised), 3) << ".";
      }
      out << "\n";
    }
    out << "\n| figure | median | worst | loads | goal |\n|---|---:|---:|---:|---|\n";
    out << "| `vornctl policy load` at " << leasesForTheLoad << " leases, command start to its return | ";
    if (!load_.failure.empty()) {
      out << "not measured: " << load_.failure << " | | | < 100 ms |\n";
    } else {
      out << fixed(median(load_.ms), 1) << " ms | "
          << fixed(*std::max_element(load_.ms.begin(), load_.ms.end()), 1) << " ms | " << load_.ms.size()
          << " | < 100 ms |\n";
    }
    for (const GrantRow& r : rows_) {
      for (const Measured* m : {&r.without, &r.with}) {
        if (!m->grants.firstFailure.empty()) {
          out << "\nFirst failure at " << r.size << " leases" << (m == &r.with ? ", policy" : "") << ": "
              << m->grants.firstFailure << "\n";
        }
      }
    }
  }

  const Options& options() const { return o_; }

 private:
  // How many rules apply to each client of the load, to show that they all fall under
  // the policy.
  void countRulesPerClient(const vorn::policy::SeatRules& rules) {
    vorn::policy::RuleList matched;
    std::string scratch;
    for (std::uint32_t i = 0; i < leasesForTheLoad; ++i) {
      const std::string login = bench::leaseLogin(i), computer = bench::leaseComputer(i);
      rules.match({login, computer, "127.0.0.1"}, matched, scratch);
      fewestRules_ = std::min(fewestRules_, matched.size());
      mostRules_ = std::max(mostRules_, matched.size());
    }
  }

  bench::LoadPlan plan(int port) const {
    bench::LoadPlan p;
    p.port = port;
    p.connections = o_.connections;
    p.seconds = o_.seconds;
    return p;
  }

  double ceiling(LineServer& top) const {
    bench::LoadPlan p = plan(top.port);
    p.request = [](std::uint64_t) { return std::string("GET /vorn/probe HTTP/1.0\r\n\r\n"); };
    p.acceptReply = [](std::uint64_t, const std::string& body) { return body == "OK"; };
    return bench::runLoad(p).requestsPerSecond();
  }

  // The ceiling, then grants to the `size` identifiers of a freshly filled table in
  // turn: each replaces a lease, so the table keeps its size.
  Measured grants(LineServer& top, LineServer& server, std::uint32_t size, const std::string& policy) {
    server.ask("policy " + policy, "policy ", 10000);
    server.ask("fill " + std::to_string(size), "filled ", 120000);
    Measured m;
    m.ceiling = ceiling(top);
    std::cerr << "  " << size << " leases, " << (policy == "none" ? "no policy" : "policy") << ": grants ..."
              << std::flush;
    bench::LoadPlan p = plan(server.port);
    p.request = [size](std::uint64_t i) { return grantRequest(static_cast<std::uint32_t>(i % size)); };
    p.acceptReply = [](std::uint64_t, const std::string& body) { return isGrantBody(body); };
    m.grants = bench::runLoad(p);
    std::cerr << " " << fixed(m.grants.requestsPerSecond(), 0) << "/s (ceiling " << fixed(m.ceiling, 0) << ")"
              << std::endl;
    return m;
  }

  void grantFigures() {
    LineServer top({dir_ + "/vorn-ceiling-server"});
    LineServer server({dir_ + "/vorn-bench-server", o_.tmpfsParent});
    for (std::uint32_t size : o_.sizes) {
      for (int round = 0; round < o_.rounds; ++round) {
        GrantRow row;
        row.size = size;
        if (round % 2 == 0) {
          row.without = grants(top, server, size, "none");
          row.with = grants(top, server, size, policyPath_);
        } else {
          row.with = grants(top, server, size, policyPath_);
          row.without = grants(top, server, size, "none");
        }
        rows_.push_back(row);
      }
    }
  }

  void loadFigures() {
    if (o_.loads <= 0) {
      load_.failure = "--loads 0";
      return;
    }
    try {
      bench::ServerProgram server(o_.serverBuild, o_.tmpfsParent);
      server.vornctl({"set", "pool", "1000000"});
      server.listenForScrapes();
      server.vornctl({"policy", "check", policyPath_});
      {
        // The leases go into the server's record as its own grants would have left them;
        // STATE_DIRECTORY names its state directory while `server` lives.
        const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
        Data data(storeBaseName, "", *store);
        if (!data.saveState(bench::benchLeases(leasesForTheLoad, platform::currentTime()))) {
          throw std::runtime_error("the leases could not be written: " + store->lastError());
        }
      }
      server.start();
      if (server.waitUntilServing(30, "").probe < 0) throw std::runtime_error("the server did not serve");
      // The scrape listener may open a moment after the first probe is answered.
      double held = -1;
      for (int i = 0; i < 100 && held != leasesForTheLoad; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        held = server.scrapedValue("vorn_leases_in_use");
      }
      if (held != leasesForTheLoad) {
        throw std::runtime_error("the server holds " + fixed(held, 0) + " leases, not " +
                                 std::to_string(leasesForTheLoad) + ": " + server.output());
      }
      std::cerr << "  vornctl policy load at " << leasesForTheLoad << " leases:" << std::flush;
      for (int i = 0; i < o_.loads; ++i) {
        const auto started = Clock::now();
        const std::string said = server.vornctl({"policy", "load", policyPath_});
        load_.ms.push_back(millisecondsSince(started));
        // vornctl sums up the policy the server answered with, the one now in force.
        const std::string inForce = std::to_string(policyRules_) + " rules";
        if (said.find(inForce) == std::string::npos) {
          throw std::runtime_error("the load did not answer with the policy's " + inForce + ": " + said);
        }
        std::cerr << " " << fixed(load_.ms.back(), 1) << " ms" << std::flush;
      }
      std::cerr << std::endl;
    } catch (const std::exception& e) {
      load_.failure = e.what();
      std::cerr << "  policy load not measured: " << e.what() << std::endl;
    }
  }

  Options o_;
  std::string dir_;
  std::string policyPath_;
  std::size_t policyBytes_ = 0, policyRules_ = 0, policyGroups_ = 0;
  std::size_t fewestRules_ = SIZE_MAX, mostRules_ = 0;
  std::string loadBefore_, loadAfter_;
  std::vector<GrantRow> rows_;
  LoadFigures load_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    vorn::initProfile();
    PolicyBench bench(parseOptions(argc, argv));
    bench.run();
    std::ostringstream tables;
    bench.print(tables);
    std::cout << "\n" << tables.str();
    if (!bench.options().markdown.empty()) {
      std::ofstream(bench.options().markdown) << tables.str();
      std::cout << "\nMarkdown tables written to " << bench.options().markdown << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "vorn-bench-policy: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
