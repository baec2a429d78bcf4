// `vorn-bench-shared`: the shared pool in etcd against the same server on its own state,
// for this tree's build and for an earlier commit's (the baseline) in the same run, with
// the same settings. It starts one etcd member of its own on 127.0.0.1 (Debian's
// /usr/bin/etcd, its data under --disk) and runs each build's `vorn-server` as a program
// on a socket, set up by that build's `vornctl`, driven by the load generator of
// `vorn-bench` (--connections in flight, each request on a connection of its own):
//   - grants at 100 and 10,000 leases, on the server's own state and in etcd; the pool
//     holds `size` leases first (local: granted; etcd: written straight into it) and
//     the grants go to those identifiers in turn, so each replaces a lease;
//   - the time to fill 10,000 leases from empty through grants, capped at --fill-limit;
//   - renewals at 100,000 leases (written straight into etcd) through two servers of
//     one pool together, with etcd's own counters read around the run to tell whether
//     a server read the whole pool meanwhile;
//   - the time a second server takes to join that pool: from its start to its first
//     answered probe, and to its log line "Serving the shared pool".
// The leases written straight into etcd go into the layout in which the build's vornctl
// put the pool's settings (bench/pool_keys.h). What a build cannot do within its time
// limits is reported as such ("not reached in N s", "not measured: ...").
//
//   vorn-bench-shared [--seconds S] [--connections C] [--disk DIR] [--markdown FILE]
//                     [--server BUILD] [--baseline BUILD] [--baseline-name TEXT]
//                     [--fill-limit S] [--start-limit S] [--large N]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "bench/bench_ids.h"
#include "bench/etcd_gateway.h"
#include "bench/etcd_member.h"
#include "bench/lease_table.h"
#include "bench/load_client.h"
#include "bench/pool_keys.h"
#include "bench/server_program.h"
#include "bench/state_directory.h"
#include "bench/system_control.h"
#include "platform/clock.h"
#include "state/profile.h"
#include "tokens/token_table.h"

namespace {

// Large enough that no grant of the benchmark finds the pool full.
constexpr char poolSize[] = "1000000";
constexpr std::uint32_t fillSize = 10000;

struct Options {
  double seconds = 3.0;
  int connections = 50;
  std::string diskParent = "/tmp";
  std::string markdown;
  std::string server;
  std::string baseline;
  std::string baselineName = "8b4ad53";
  double fillLimit = 45;
  double startLimit = 30;
  std::uint32_t large = 100000;
};

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  o.server = bench::ownDirectory() + "/..";
  if (isDirectory(o.server + "/baseline/build")) o.baseline = o.server + "/baseline/build";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--seconds") o.seconds = std::atof(value.c_str());
    else if (name == "--connections") o.connections = std::atoi(value.c_str());
    else if (name == "--disk") o.diskParent = value;
    else if (name == "--markdown") o.markdown = value;
    else if (name == "--server") o.server = value;
    else if (name == "--baseline") o.baseline = value;
    else if (name == "--baseline-name") o.baselineName = value;
    else if (name == "--fill-limit") o.fillLimit = std::atof(value.c_str());
    else if (name == "--start-limit") o.startLimit = std::atof(value.c_str());
    else if (name == "--large") o.large = static_cast<std::uint32_t>(std::atol(value.c_str()));
    else throw std::runtime_error("unknown option " + name);
  }
  return o;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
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

// Grants for identifiers 0 to size - 1 in turn; `limit` requests at most (0: no limit).
bench::LoadResult grantLoad(const Options& o, int port, std::uint32_t size, double seconds,
                            std::uint64_t limit = 0) {
  bench::LoadPlan plan;
  plan.port = port;
  plan.connections = o.connections;
  plan.seconds = seconds;
  plan.limit = limit;
  plan.request = [size](std::uint64_t i) { return grantRequest(static_cast<std::uint32_t>(i % size)); };
  plan.acceptReply = [](std::uint64_t, const std::string& body) { return isGrantBody(body); };
  return bench::runLoad(plan);
}

// One measured load, for the table of loads.
struct LoadRow {
  std::string build, workload;
  std::uint32_t leases = 0;
  bench::LoadResult result;
  std::string note;
};

// The figures of one build; a figure that could not be taken holds why.
struct BuildFigures {
  std::string name;
  std::string localGrants[2], sharedGrants[2], ratio[2];
  std::string fill, renewals, wholePoolRead, join, joinLogLine, largeFill;
};

class SharedPoolBench {
 public:
  SharedPoolBench(const Options& o, const bench::EtcdMember& member)
      : o_(o), member_(member), etcd_(member.clientPort()) {}

  BuildFigures measure(const std::string& name, const std::string& build, const std::string& tag) {
    BuildFigures f;
    f.name = name;
    const std::uint32_t sizes[2] = {100, fillSize};
    for (int s = 0; s < 2; ++s) {
      attempt([&] { grants(f, build, tag, sizes[s], s); },
              {&f.localGrants[s], &f.sharedGrants[s], &f.ratio[s]});
    }
    attempt([&] { fill(f, build, tag); }, {&f.fill});
    attempt([&] { large(f, build, tag); },
            {&f.largeFill, &f.renewals, &f.wholePoolRead, &f.join, &f.joinLogLine});
    return f;
  }

  std::vector<LoadRow> loads;

 private:
  // Runs one part of the measurement; when it fails (a vornctl that refuses, etcd that
  // refuses a write), the figures it had not taken say why, and the next part runs.
  static void attempt(const std::function<void()>& part, const std::vector<std::string*>& figures) {
    try {
      part();
    } catch (const std::exception& e) {
      for (std::string* figure : figures) {
        if (figure->empty()) *figure = std::string("not measured: ") + e.what();
      }
    }
  }

  void record(const std::string& build, const std::string& workload, std::uint32_t leases,
              const bench::LoadResult& result, const std::string& note = "") {
    loads.push_back({build, workload, leases, result, note});
    std::cerr << build << ": " << workload << " at " << leases << ": "
              << fixed(result.requestsPerSecond(), 0) << "/s, " << result.completed << " ok, "
              << result.failed << " failed " << note << std::endl;
  }

  // A server of `build` on a shared pool `pool` whose size is set.
  std::unique_ptr<bench::ServerProgram> sharedServer(const std::string& build, const std::string& pool,
                                                     bool setSize) {
    auto server = std::make_unique<bench::ServerProgram>(build, o_.diskParent);
    server->vornctl({"set", "store", "etcd", member_.url(), "--pool", pool});
    if (setSize) server->vornctl({"set", "pool", poolSize});
    return server;
  }

  // The pool's leases written straight into etcd, in the layout the build's vornctl
  // chose for its settings; the layout, or why none.
  std::optional<bench::PoolLayout> writeLeases(const std::string& pool, std::uint32_t count,
                                               std::int64_t issuedAt, std::string& why) {
    const std::optional<bench::PoolLayout> layout = bench::layoutOf(etcd_, pool);
    if (!layout) {
      why = "the pool's settings are in neither layout";
      return std::nullopt;
    }
    etcd_.putAll(bench::leaseKeys(*layout, pool, bench::benchLeases(count, issuedAt)));
    return layout;
  }

  static constexpr char servingLine[] = "Serving the shared pool";

  // Starts `server` and waits until it serves, starting it again (as systemd's
  // Restart=on-failure would) when it ends without serving, `starts` times at most.
  // "" once it serves, or why not; `ready` is the last start's, `failures` what the
  // starts before it ended with.
  std::string startServing(bench::ServerProgram& server, bench::ServerProgram::Readiness& ready,
                           std::string& failures, int starts = 3) {
    std::string why;
    for (int start = 1; start <= starts; ++start) {
      server.start();
      ready = server.waitUntilServing(o_.startLimit, servingLine);
      if (ready.probe >= 0) return "";
      why = (server.running() ? "the server did not serve within " + fixed(o_.startLimit, 0) + " s: "
                              : std::string("the server ended without serving: ")) +
            lastLine(server.output());
      server.stop();
      failures += (failures.empty() ? "" : "; ") + why;
    }
    return why + (starts > 1 ? " (" + std::to_string(starts) + " starts)" : "");
  }

  std::string startServing(bench::ServerProgram& server) {
    bench::ServerProgram::Readiness ready;
    std::string failures;
    return startServing(server, ready, failures);
  }

  static std::string lastLine(const std::string& text) {
    std::istringstream lines(text);
    std::string last;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) last = line;
    }
    return last;
  }

  // The lease count of the server's "Serving the shared pool ... (N leases)", or -1.
  static long servedLeases(const std::string& output) {
    static const std::regex line("Serving the shared pool [^\\n]*\\(([0-9]+) leases?\\)");
    std::smatch match;
    return std::regex_search(output, match, line) ? std::stol(match[1]) : -1;
  }

  void grants(BuildFigures& f, const std::string& build, const std::string& tag, std::uint32_t size,
              int s) {
    double local = 0, shared = 0;
    f.ratio[s] = "-";
    {
      bench::ServerProgram server(build, o_.diskParent);
      server.vornctl({"set", "pool", poolSize});
      if (const std::string why = startServing(server); !why.empty()) {
        f.localGrants[s] = "not measured: " + why;
      } else {
        grantLoad(o_, server.port(), size, o_.fillLimit, size);
        const bench::LoadResult r = grantLoad(o_, server.port(), size, o_.seconds);
        record(f.name, "grant, local", size, r);
        local = r.requestsPerSecond();
        f.localGrants[s] = fixed(local, 0);
      }
    }
    const std::string pool = "grant-" + tag + "-" + std::to_string(size);
    std::unique_ptr<bench::ServerProgram> server = sharedServer(build, pool, true);
    std::string why;
    const std::optional<bench::PoolLayout> layout = writeLeases(pool, size, platform::currentTime(), why);
    if (layout) why = startServing(*server);
    if (!why.empty()) {
      f.sharedGrants[s] = "not measured: " + why;
      return;
    }
    const long seen = servedLeases(server->output());
    const bench::LoadResult r = grantLoad(o_, server->port(), size, o_.seconds);
    record(f.name, "grant, etcd", size, r,
           std::string(bench::layoutName(*layout)) + ", served " + std::to_string(seen) + " at the start");
    shared = r.requestsPerSecond();
    f.sharedGrants[s] = fixed(shared, 0);
    if (local > 0) f.ratio[s] = fixed(shared / local, 2);
  }

  void fill(BuildFigures& f, const std::string& build, const std::string& tag) {
    std::unique_ptr<bench::ServerProgram> server = sharedServer(build, "fill-" + tag, true);
    if (const std::string why = startServing(*server); !why.empty()) {
      f.fill = "not measured: " + why;
      return;
    }
    // Every grant to an identifier of its own, so the pool grows by one with each.
    bench::LoadPlan plan;
    plan.port = server->port();
    plan.connections = o_.connections;
    plan.seconds = o_.fillLimit;
    plan.limit = fillSize;
    plan.request = [](std::uint64_t i) { return grantRequest(static_cast<std::uint32_t>(i)); };
    plan.acceptReply = [](std::uint64_t, const std::string& body) { return isGrantBody(body); };
    const bench::LoadResult r = bench::runLoad(plan);
    record(f.name, "fill from empty", fillSize, r);
    if (r.completed == fillSize) {
      f.fill = fixed(r.seconds, 1) + " s";
    } else {
      f.fill = "not reached in " + fixed(o_.fillLimit, 0) + " s (" + std::to_string(r.completed) +
               " granted, " + std::to_string(r.failed) + " failed)";
    }
  }

  // Two servers serve the pool from empty while the leases are written straight into
  // etcd (they follow them as any change of the pool), renew them together, and a third
  // joins the pool of `large` leases.
  void large(BuildFigures& f, const std::string& build, const std::string& tag) {
    const std::string pool = "renew-" + tag;
    std::unique_ptr<bench::ServerProgram> servers[2] = {sharedServer(build, pool, true),
                                                        sharedServer(build, pool, false)};
    for (auto& server : servers) server->listenForScrapes();
    std::string why;
    for (auto& server : servers) {
      if (why.empty()) why = startServing(*server);
    }
    if (!why.empty()) {
      f.renewals = f.wholePoolRead = "not measured: " + why;
    }
    const auto writeStart = std::chrono::steady_clock::now();
    const std::int64_t issuedAt = platform::currentTime();
    const std::optional<bench::PoolLayout> layout = writeLeases(pool, o_.large, issuedAt, why);
    if (!layout) {
      f.renewals = f.wholePoolRead = f.join = f.joinLogLine = "not measured: " + why;
      return;
    }
    f.largeFill = std::string("written straight into etcd (") + bench::layoutName(*layout) + ") in " +
                  fixed(secondsSince(writeStart), 1) + " s";
    if (f.renewals.empty()) {
      if (const std::string behind = viewsBehind(servers, writeStart); !behind.empty()) {
        f.renewals = f.wholePoolRead = "not measured: " + behind;
      } else {
        renewals(f, *servers[0], *servers[1], pool, *layout, issuedAt);
      }
    }
    join(f, build, pool);
  }

  static double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // Waits until both servers' views hold the leases written (their scrape's
  // vorn_leases_in_use), within the start limit from `since`; "" once they do, or how far
  // they came.
  std::string viewsBehind(const std::unique_ptr<bench::ServerProgram> (&servers)[2],
                          std::chrono::steady_clock::time_point since) {
    double held[2] = {-1, -1};
    while (secondsSince(since) < o_.startLimit + o_.large / 2000.0) {
      for (int i = 0; i < 2; ++i) held[i] = servers[i]->scrapedValue("vorn_leases_in_use");
      if (held[0] == o_.large && held[1] == o_.large) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (held[0] < 0 || held[1] < 0) return "a server's scrape has no vorn_leases_in_use";
    return "the two servers' views held " + fixed(held[0], 0) + " and " + fixed(held[1], 0) + " of the " +
           std::to_string(o_.large) + " leases written (vorn_leases_in_use) after " +
           fixed(secondsSince(since), 0) + " s";
  }

  // A third server of the pool starts on it as it stands.
  void join(BuildFigures& f, const std::string& build, const std::string& pool) {
    std::unique_ptr<bench::ServerProgram> joining = sharedServer(build, pool, false);
    bench::ServerProgram::Readiness ready;
    std::string failures;
    if (const std::string why = startServing(*joining, ready, failures); !why.empty()) {
      f.join = f.joinLogLine = "did not serve: " + why;
      return;
    }
    const long seen = servedLeases(joining->output());
    const std::string earlier = failures.empty() ? "" : " (at a later start; before: " + failures + ")";
    const std::string served =
        seen == static_cast<long>(o_.large) ? "" : " (but it served " + std::to_string(seen) + " leases)";
    f.join = fixed(ready.probe, 2) + " s" + earlier + served;
    f.joinLogLine = ready.line < 0 ? "no such line" : fixed(ready.line, 2) + " s";
  }

  void renewals(BuildFigures& f, bench::ServerProgram& first, bench::ServerProgram& second,
                const std::string& pool, bench::PoolLayout layout, std::int64_t issuedAt) {
    // The leases as written; their renewal texts carry the pool's identifier, as those
    // of a grant from any server of the pool do.
    const std::vector<std::string> texts = bench::encodedRenewals(
        bench::benchLeases(o_.large, issuedAt), vorn::TokenTable::poolIdentifierFor(pool));
    // One read of the whole pool, as the reference for etcd's byte counter.
    const double bytesBeforeRead = sentBytes();
    etcd_.readPrefix(bench::poolPrefix(layout, pool));
    const double poolReadBytes = sentBytes() - bytesBeforeRead;

    const double rangesBefore = etcd_.metric("etcd_mvcc_range_total");
    const double bytesBefore = sentBytes();
    const std::int64_t revisionBefore = etcd_.revision();
    bench::LoadResult results[2];
    std::thread other([&] { results[1] = renewalLoad(second.port(), texts, 1); });
    results[0] = renewalLoad(first.port(), texts, 0);
    other.join();
    const std::int64_t commits = etcd_.revision() - revisionBefore;
    const double ranges = etcd_.metric("etcd_mvcc_range_total") - rangesBefore;
    const double sent = sentBytes() - bytesBefore;

    bench::LoadResult both = results[0];
    both.completed += results[1].completed;
    both.failed += results[1].failed;
    both.seconds = std::max(results[0].seconds, results[1].seconds);
    both.latenciesMs.insert(both.latenciesMs.end(), results[1].latenciesMs.begin(), results[1].latenciesMs.end());
    if (both.firstFailure.empty()) both.firstFailure = results[1].firstFailure;
    record(f.name, "renewal, two servers", o_.large, both,
           std::to_string(commits) + " etcd revisions, " + fixed(ranges, 0) + " ranges, " +
               fixed(sent / 1e6, 1) + " MB sent by etcd");
    f.renewals = fixed(both.requestsPerSecond(), 0);
    if (commits < static_cast<std::int64_t>(both.completed) / 2) {
      f.renewals += " (but only " + std::to_string(commits) + " commits in etcd)";
    }
    const std::string counters = fixed(ranges, 0) + " ranges; etcd sent " + fixed(sent / 1e6, 1) + " MB, " +
                                 fixed(sent / poolReadBytes, 1) + " times one read of the pool (" +
                                 fixed(poolReadBytes / 1e6, 1) + " MB)";
    if (ranges == 0 || sent < poolReadBytes) {
      f.wholePoolRead = "none (" + counters + ")";
    } else {
      f.wholePoolRead = "not ruled out (" + counters + ")";
    }
  }

  double sentBytes() const { return etcd_.metric("etcd_network_client_grpc_sent_bytes_total"); }

  // Renewals of every other lease (from `first`) in turn, half of the in-flight count.
  bench::LoadResult renewalLoad(int port, const std::vector<std::string>& texts, std::size_t first) {
    bench::LoadPlan plan;
    plan.port = port;
    plan.connections = std::max(1, o_.connections / 2);
    plan.seconds = o_.seconds;
    plan.request = [&texts, first](std::uint64_t i) {
      return "RENEW /vorn/token?2&" + texts[(first + 2 * i) % texts.size()] + " HTTP/1.0\r\n\r\n";
    };
    plan.acceptReply = [](std::uint64_t, const std::string& body) { return body == "OK"; };
    return bench::runLoad(plan);
  }

  const Options& o_;
  const bench::EtcdMember& member_;
  bench::EtcdGateway etcd_;
};

// `text` as one cell of a Markdown table: on one line, without a column separator.
std::string cell(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
    if (c == '|') c = '/';
  }
  return text;
}

void writeTables(std::ostream& out, const Options& o, const std::vector<BuildFigures>& builds,
                 const std::vector<LoadRow>& loads) {
  const BuildFigures& now = builds[0];
  const BuildFigures* before = builds.size() > 1 ? &builds[1] : nullptr;
  out << "| figure | " << now.name << " | " << (before ? before->name : "baseline") << " | goal |\n"
      << "|---|---:|---:|---|\n";
  const auto row = [&](const std::string& figure, std::string BuildFigures::*field, const std::string& goal) {
    out << "| " << figure << " | " << cell(now.*field) << " | "
        << cell(before ? before->*field : std::string("not measured: no baseline build")) << " | " << goal
        << " |\n";
  };
  const auto indexed = [&](const std::string& figure, std::string (BuildFigures::*field)[2], int s,
                           const std::string& goal) {
    out << "| " << figure << " | " << cell((now.*field)[s]) << " | "
        << cell(before ? (before->*field)[s] : std::string("not measured: no baseline build")) << " | "
        << goal << " |\n";
  };
  const char* sizes[2] = {"100", "10,000"};
  for (int s = 0; s < 2; ++s) {
    indexed(std::string("grants/s at ") + sizes[s] + " leases, own state", &BuildFigures::localGrants, s, "");
    indexed(std::string("grants/s at ") + sizes[s] + " leases, etcd", &BuildFigures::sharedGrants, s, "");
    indexed(std::string("etcd / own state at ") + sizes[s] + " leases", &BuildFigures::ratio, s, ">= 0.5");
  }
  row("fill 10,000 leases from empty (grants)", &BuildFigures::fill, "< 30 s");
  const std::string large = std::to_string(o.large);
  row("the " + large + " leases of the next rows", &BuildFigures::largeFill, "");
  row("renewals/s at " + large + " leases, two servers together", &BuildFigures::renewals, ">= 2,000");
  row("whole-pool reads during those renewals", &BuildFigures::wholePoolRead, "none");
  row("a third server joins the two on " + large + " leases: start to first answered probe", &BuildFigures::join,
      "< 3 s");
  row("the same: start to its line \"Serving the shared pool\"", &BuildFigures::joinLogLine, "");

  out << "\n| build | workload | leases | req/s | p50 ms | p99 ms | ok | failed | note |\n"
      << "|---|---|---:|---:|---:|---:|---:|---:|---|\n";
  for (const LoadRow& r : loads) {
    out << "| " << r.build << " | " << r.workload << " | " << r.leases << " | "
        << fixed(r.result.requestsPerSecond(), 0) << " | " << fixed(r.result.latencyMs(0.5), 2) << " | "
        << fixed(r.result.latencyMs(0.99), 2) << " | " << r.result.completed << " | " << r.result.failed
        << " | " << cell(r.note + (r.result.firstFailure.empty() ? "" : " first failure: " + r.result.firstFailure))
        << " |\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parseOptions(argc, argv);
    vorn::initProfile();
    bench::raiseOpenFileLimit();
    const auto begin = std::chrono::steady_clock::now();
    const std::string loadBefore = bench::loadAverage();
    bench::StateDirectory etcdFolder(o.diskParent);
    const bench::EtcdMember member(etcdFolder.path());
    if (!bench::EtcdGateway(member.clientPort()).waitUntilAnswering(30)) {
      throw std::runtime_error("etcd does not answer; its log: " + etcdFolder.path() + "/etcd.log");
    }
    SharedPoolBench bench(o, member);
    std::vector<BuildFigures> builds{bench.measure("this build", o.server, "now")};
    if (!o.baseline.empty()) builds.push_back(bench.measure(o.baselineName, o.baseline, "before"));
    const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() / 60;
    std::ostringstream tables;
    writeTables(tables, o, builds, bench.loads);
    tables << "\n" << o.connections << " in flight, " << fixed(o.seconds, 0) << " s per load, data under "
           << o.diskParent << "; load average " << loadBefore << " before, " << bench::loadAverage()
           << " after; " << fixed(minutes, 1) << " minutes.\n";
    std::cout << tables.str();
    if (!o.markdown.empty()) std::ofstream(o.markdown) << tables.str();
  } catch (const std::exception& e) {
    std::cerr << "vorn-bench-shared: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
