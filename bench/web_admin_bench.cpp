// `vorn-bench-web`: what the web administration costs the token protocol, and how fast
// its overview answers on a large server. One real `vorn-server` (this build's, set up
// through its own `vornctl`, its state on a tmpfs so that the disk is not measured)
// holds 100,000 leases (written into its record before its first start) and a usage
// log of a year of 10,000 seats (tools/vornctl/usage_log_generator.h, ending at this
// day's midnight, as the server names and rotates its files). It is started once per
// figure, alternately without the web administration and with it:
//   - Grants to the identifiers of the table in turn (each replaces a lease, so the
//     table keeps its size), paired with the ceiling server measured just before, as
//     `vorn-bench` does. With the listener on, a browser-like client signed in as an
//     admin refreshes the overview (GET /?refresh=1 on one kept-open connection) all
//     through the load, every 100 ms (--refresh-ms; 0: as fast as one client goes).
//     Every grant reply is checked, every page must answer 200.
//   - With the listener on, before the load: the first overview after the start (the
//     first GET / that has the usage figures: its own time, and the time from the
//     server's start), and how long the server says it took to read the usage history;
//     after the load, warm views of GET / on the idle server: median, 95th percentile.
// The rounds alternate which configuration goes first; each row's grant rate over its
// own ceiling is the figure to compare, and the spread between rounds of the same
// configuration is the run's noise.
//
//   vorn-bench-web [--seconds S] [--connections C] [--rounds N] [--leases N]
//                  [--seats N] [--views N] [--refresh-ms MS] [--tmpfs DIR]
//                  [--server BUILD] [--markdown FILE]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/fixed_texts.h"
#include "bench/admin_web_client.h"
#include "bench/bench_ids.h"
#include "bench/etcd_member.h"
#include "bench/lease_table.h"
#include "bench/load_client.h"
#include "bench/server_program.h"
#include "bench/system_control.h"
#include "platform/clock.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "state/profile.h"
#include "tools/vornctl/usage_log_generator.h"
#include "webadmin/account_store.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char accountName[] = "bench";
constexpr char accountPassword[] = "the bench's own password";
constexpr std::int64_t secondsPerDay = 86400;

struct Options {
  double seconds = 3.0;
  int connections = 50;
  int rounds = 3;
  std::uint32_t leases = 100000;
  int seats = 10000;
  int views = 50;
  int refreshMs = 100;
  std::string tmpfsParent = "/dev/shm";
  std::string serverBuild;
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
    else if (name == "--rounds") o.rounds = std::atoi(value.c_str());
    else if (name == "--leases") o.leases = static_cast<std::uint32_t>(std::atol(value.c_str()));
    else if (name == "--seats") o.seats = std::atoi(value.c_str());
    else if (name == "--views") o.views = std::atoi(value.c_str());
    else if (name == "--refresh-ms") o.refreshMs = std::atoi(value.c_str());
    else if (name == "--tmpfs") o.tmpfsParent = value;
    else if (name == "--server") o.serverBuild = value;
    else if (name == "--markdown") o.markdown = value;
    else throw std::runtime_error("unknown option " + name);
  }
  return o;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// By nearest rank; 0 without data.
double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t rank = static_cast<std::size_t>(q * static_cast<double>(values.size()));
  return values[std::min(rank, values.size() - 1)];
}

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

// An overview with its usage figures, not the note that the history is still being read.
bool isWholeOverview(const bench::WebPage& page) {
  return page.status == 200 && page.body.find("usage-pending") == std::string::npos &&
         page.body.find("</html>") != std::string::npos;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The ceiling server, steered by lines, once it serves.
struct CeilingServer {
  bench::LineDrivenProcess process;
  int port = 0;

  explicit CeilingServer(const std::string& program) : process({program}) {
    const std::string line = process.readLine(30000);
    if (line.rfind("port ", 0) != 0) throw std::runtime_error("the ceiling server did not start: " + line);
    port = std::atoi(line.c_str() + 5);
  }
};

// The overview asked again and again from its own thread while it lives.
class Refresher {
 public:
  Refresher(int port, const std::string& caFile, int intervalMs)
      : client_(port, caFile), intervalMs_(intervalMs) {
    client_.signIn(accountName, accountPassword);
    thread_ = std::thread([this] { run(); });
  }
  ~Refresher() { finish(); }

  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<double>& ms() const { return ms_; }
  int failed() const { return failed_; }
  const std::string& firstFailure() const { return firstFailure_; }

 private:
  void run() {
    while (!stop_) {
      const auto started = Clock::now();
      const bench::WebPage page = client_.get("/?refresh=1");
      if (isWholeOverview(page)) {
        ms_.push_back(page.ms);
      } else if (failed_++ == 0) {
        firstFailure_ = std::to_string(page.status) + " " + page.error;
      }
      if (intervalMs_ > 0) std::this_thread::sleep_until(started + std::chrono::milliseconds(intervalMs_));
    }
  }

  bench::AdminWebClient client_;
  int intervalMs_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<double> ms_;
  int failed_ = 0;
  std::string firstFailure_;
};

struct GrantFigure {
  bool web = false;
  int round = 0;
  bench::LoadResult grants;
  double ceiling = 0;
  // With the listener on.
  std::vector<double> refreshMs;
  int refreshFailed = 0;
  double historyMs = -1;        // from the server's own line
  double firstViewMs = -1;      // the first whole overview's own time
  double firstViewAfterS = -1;  // from the server's start to its answer
  std::vector<double> warmMs;

  double overCeiling() const { return ceiling > 0 ? grants.requestsPerSecond() / ceiling : 0; }
};

class WebAdminBench {
 public:
  explicit WebAdminBench(Options o) : o_(std::move(o)), dir_(bench::ownDirectory()) {}

  void run() {
    bench::raiseOpenFileLimit();
    loadBefore_ = bench::loadAverage();
    CeilingServer top(dir_ + "/vorn-ceiling-server");
    bench::ServerProgram server(o_.serverBuild, o_.tmpfsParent);
    prepare(server);
    for (int round = 0; round < o_.rounds; ++round) {
      for (int i = 0; i < 2; ++i) {
        const bool web = (round % 2 == 0) == (i == 1);
        figures_.push_back(measure(server, top, web, round));
      }
    }
    loadAfter_ = bench::loadAverage();
  }

  void print(std::ostream& out) const {
    out << "Load average (1 min) before: " << loadBefore_ << ", after: " << loadAfter_ << ".  "
        << o_.leases << " leases; a usage log of " << log_.lines << " lines, " << fixed(log_.bytes / 1e9, 2)
        << " GB in " << log_.paths.size() << " files (" << o_.seats << " seats, " << logDays_
        << " days); " << o_.connections << " grants in flight, " << o_.seconds
        << " s per figure, state on " << o_.tmpfsParent << "; the overview refreshed "
        << (o_.refreshMs > 0 ? "every " + std::to_string(o_.refreshMs) + " ms" : std::string("as fast as one client goes"))
        << " during the grants with the listener on.\n\n";
    out << "| round | admin web | grants/s | median ms | p99 ms | ceiling req/s | x ceiling | failed "
           "| refreshes | refresh median ms | refresh p95 ms |\n"
        << "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const GrantFigure& f : figures_) {
      out << "| " << f.round + 1 << " | " << (f.web ? "on, refreshed" : "off") << " | "
          << fixed(f.grants.requestsPerSecond(), 0) << " | " << fixed(f.grants.latencyMs(0.5), 2) << " | "
          << fixed(f.grants.latencyMs(0.99), 2) << " | " << fixed(f.ceiling, 0) << " | "
          << fixed(f.overCeiling(), 3) << " | " << f.grants.failed + static_cast<std::uint64_t>(f.refreshFailed)
          << " | ";
      if (f.web) {
        out << f.refreshMs.size() << " | " << fixed(quantile(f.refreshMs, 0.5), 1) << " | "
            << fixed(quantile(f.refreshMs, 0.95), 1) << " |\n";
      } else {
        out << "- | - | - |\n";
      }
    }
    std::vector<double> rateOff, rateOn, shareOff, shareOn, p99Off, p99On;
    for (const GrantFigure& f : figures_) {
      (f.web ? rateOn : rateOff).push_back(f.grants.requestsPerSecond());
      (f.web ? shareOn : shareOff).push_back(f.overCeiling());
      (f.web ? p99On : p99Off).push_back(f.grants.latencyMs(0.99));
    }
    const auto range = [](const std::vector<double>& v, int decimals) {
      return fixed(*std::min_element(v.begin(), v.end()), decimals) + " to " +
             fixed(*std::max_element(v.begin(), v.end()), decimals);
    };
    if (!figures_.empty()) {
      out << "\n| admin web | grants/s, median of rounds | range | x ceiling, median | range | p99 ms range |\n"
          << "|---|---:|---:|---:|---:|---:|\n"
          << "| off | " << fixed(quantile(rateOff, 0.5), 0) << " | " << range(rateOff, 0) << " | "
          << fixed(quantile(shareOff, 0.5), 3) << " | " << range(shareOff, 3) << " | " << range(p99Off, 2) << " |\n"
          << "| on, refreshed | " << fixed(quantile(rateOn, 0.5), 0) << " | " << range(rateOn, 0) << " | "
          << fixed(quantile(shareOn, 0.5), 3) << " | " << range(shareOn, 3) << " | " << range(p99On, 2)
          << " |\n";
    }
    // Each round's on over off: the machine's load moves less within a round than
    // across the run.
    std::vector<double> roundRates, roundShares;
    for (std::size_t i = 0; i + 1 < figures_.size(); i += 2) {
      const GrantFigure& on = figures_[i].web ? figures_[i] : figures_[i + 1];
      const GrantFigure& off = figures_[i].web ? figures_[i + 1] : figures_[i];
      if (off.grants.requestsPerSecond() > 0 && off.overCeiling() > 0) {
        roundRates.push_back(on.grants.requestsPerSecond() / off.grants.requestsPerSecond());
        roundShares.push_back(on.overCeiling() / off.overCeiling());
      }
    }
    if (!roundRates.empty()) {
      out << "\nOn over off, median of the " << roundRates.size() << " rounds' ratios: grants/s "
          << fixed(quantile(roundRates, 0.5), 3) << " (" << range(roundRates, 3) << "), each over its ceiling "
          << fixed(quantile(roundShares, 0.5), 3) << " (" << range(roundShares, 3) << ").\n";
    }
    std::vector<double> warm, first, firstAfter, history;
    for (const GrantFigure& f : figures_) {
      if (!f.web) continue;
      warm.insert(warm.end(), f.warmMs.begin(), f.warmMs.end());
      first.push_back(f.firstViewMs);
      firstAfter.push_back(f.firstViewAfterS);
      history.push_back(f.historyMs);
    }
    out << "\n| the overview (GET /) at " << o_.leases << " leases and a year of log | median | p95 | worst "
        << "| samples | goal |\n|---|---:|---:|---:|---:|---|\n";
    out << "| warm, idle server | " << fixed(quantile(warm, 0.5), 1) << " ms | " << fixed(quantile(warm, 0.95), 1)
        << " ms | " << fixed(quantile(warm, 1), 1) << " ms | " << warm.size() << " | < 200 ms |\n";
    out << "| first whole view after a start, its own time | " << fixed(quantile(first, 0.5), 1) << " ms | | "
        << fixed(quantile(first, 1), 1) << " ms | " << first.size() << " | |\n";
    out << "| the same, from the server's start | " << fixed(quantile(firstAfter, 0.5), 2) << " s | | "
        << fixed(quantile(firstAfter, 1), 2) << " s | " << firstAfter.size() << " | |\n";
    out << "| the usage history's reading (server's log) | " << fixed(quantile(history, 0.5), 0) << " ms | | "
        << fixed(quantile(history, 1), 0) << " ms | " << history.size() << " | |\n";
    for (const GrantFigure& f : figures_) {
      if (!f.grants.firstFailure.empty()) {
        out << "\nFirst grant failure, round " << f.round + 1 << (f.web ? ", admin web on" : "") << ": "
            << f.grants.firstFailure << "\n";
      }
      if (f.refreshFailed > 0) out << "\nOverview refreshes failed in round " << f.round + 1 << "\n";
    }
  }

  const Options& options() const { return o_; }

 private:
  // The pool, the leases in the record, the year of log, the account and the port of
  // the listener, all before the first start.
  void prepare(bench::ServerProgram& server) {
    server.vornctl({"set", "pool", "1000000"});
    // The whole year stays, as a site that keeps it would have it.
    server.vornctl({"set", "usage-log-keep", "100"});
    webPort_ = bench::freePort();
    {
      // STATE_DIRECTORY names the server's state directory while `server` lives.
      const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
      Data data(storeBaseName, "", *store);
      if (!data.saveState(bench::benchLeases(o_.leases, platform::currentTime()))) {
        throw std::runtime_error("the leases could not be written: " + store->lastError());
      }
    }
    // A year of whole days that ends at this day's midnight (UTC) and begins on a
    // Monday, as the generator's week wants.
    const std::int64_t today = platform::currentTime() / secondsPerDay;
    const std::int64_t monday = today - (today + 3) % 7;  // 1970-01-01 was a Thursday
    vornctl::SimulatedSite site;
    site.seats = o_.seats;
    site.pool = o_.seats * 2 / 5;
    site.firstDay = (monday - 52 * 7) * secondsPerDay;
    site.days = static_cast<int>(today - monday + 52 * 7);
    site.jobsPerSeat = 2;
    site.fileBytes = std::uint64_t{64} << 20;
    logDays_ = site.days;
    std::cerr << "  writing the usage log of " << site.days << " days ..." << std::flush;
    const auto started = Clock::now();
    if (!vornctl::writeSimulatedUsageLog(site, server.stateDirectory(), "vorn_token_server", log_)) {
      throw std::runtime_error("cannot write the usage log under " + server.stateDirectory());
    }
    std::cerr << " " << log_.lines << " lines in " << fixed(secondsSince(started), 1) << " s" << std::endl;
    std::string error;
    vorn::webadmin::AccountStore accounts(server.stateDirectory());
    if (!accounts.add(accountName, vorn::webadmin::Role::admin, accountPassword, error)) {
      throw std::runtime_error("the account could not be made: " + error);
    }
  }

  GrantFigure measure(bench::ServerProgram& server, CeilingServer& top, bool web, int round) {
    GrantFigure f;
    f.web = web;
    f.round = round;
    server.vornctl({"set", "admin-web", web ? "127.0.0.1:" + std::to_string(webPort_) : ""});
    std::cerr << "  round " << round + 1 << ", admin web " << (web ? "on" : "off") << ":" << std::flush;
    outputBefore_ = server.output().size();
    server.start();
    if (server.waitUntilServing(120, "").probe < 0) {
      throw std::runtime_error("the server did not serve: " + server.output());
    }
    std::string caFile;
    if (web) {
      caFile = trustServerCertificate(server);
      firstView(server, caFile, f);
    }
    // Before the refresher starts: it is part of what is measured, not of the ceiling.
    f.ceiling = ceiling(top.port);
    std::unique_ptr<Refresher> refresher;
    if (web) refresher = std::make_unique<Refresher>(webPort_, caFile, o_.refreshMs);
    bench::LoadPlan p;
    p.port = server.port();
    p.connections = o_.connections;
    p.seconds = o_.seconds;
    const std::uint32_t size = o_.leases;
    p.request = [size](std::uint64_t i) { return grantRequest(static_cast<std::uint32_t>(i % size)); };
    p.acceptReply = [](std::uint64_t, const std::string& body) { return isGrantBody(body); };
    f.grants = bench::runLoad(p);
    std::cerr << " " << fixed(f.grants.requestsPerSecond(), 0) << " grants/s (ceiling " << fixed(f.ceiling, 0)
              << ")" << std::flush;
    if (refresher) {
      refresher->finish();
      f.refreshMs = refresher->ms();
      f.refreshFailed = refresher->failed();
      std::cerr << ", " << f.refreshMs.size() << " refreshes" << std::flush;
      refresher.reset();
      warmViews(server, f);
    }
    std::cerr << std::endl;
    server.stop();
    return f;
  }

  double ceiling(int port) const {
    bench::LoadPlan p;
    p.port = port;
    p.connections = o_.connections;
    p.seconds = o_.seconds;
    p.request = [](std::uint64_t) { return std::string("GET /vorn/probe HTTP/1.0\r\n\r\n"); };
    p.acceptReply = [](std::uint64_t, const std::string& body) { return body == "OK"; };
    return bench::runLoad(p).requestsPerSecond();
  }

  // The certificate part of the identity the server made (its key comes first).
  std::string trustServerCertificate(bench::ServerProgram& server) {
    const std::string identityPath = server.stateDirectory() + "/vorn_token_server.admin-web.pem";
    const std::string caFile = server.stateDirectory() + "/bench-ca.pem";
    for (int i = 0; i < 600; ++i) {
      const std::string identity = readFile(identityPath);
      const std::size_t certificate = identity.find("-----BEGIN CERTIFICATE-----");
      if (certificate != std::string::npos && outputOfThisStart(server).find("Web administration at") != std::string::npos) {
        std::ofstream(caFile) << identity.substr(certificate);
        return caFile;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the web administration did not start: " + server.output());
  }

  // The server's output since its last start (each start appends to the same file).
  std::string outputOfThisStart(const bench::ServerProgram& server) const {
    const std::string output = server.output();
    return output.size() > outputBefore_ ? output.substr(outputBefore_) : "";
  }

  // Signs in and asks GET / until it has the usage figures.
  void firstView(bench::ServerProgram& server, const std::string& caFile, GrantFigure& f) {
    bench::AdminWebClient browser(webPort_, caFile);
    browser.signIn(accountName, accountPassword);
    for (int i = 0; i < 6000; ++i) {
      const bench::WebPage page = browser.get("/");
      if (page.status != 200) throw std::runtime_error("GET / answered " + std::to_string(page.status) + " " + page.error);
      if (isWholeOverview(page)) {
        f.firstViewMs = page.ms;
        f.firstViewAfterS = server.secondsSinceStart();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    static const std::regex historyLine("usage history was read in ([0-9]+) ms");
    std::smatch found;
    const std::string output = outputOfThisStart(server);
    if (std::regex_search(output, found, historyLine)) f.historyMs = std::atof(found[1].str().c_str());
    std::cerr << " history read in " << fixed(f.historyMs, 0) << " ms, first view " << fixed(f.firstViewMs, 1)
              << " ms at " << fixed(f.firstViewAfterS, 2) << " s;" << std::flush;
  }

  // GET / on the idle server, one after another on one connection.
  void warmViews(bench::ServerProgram& server, GrantFigure& f) {
    bench::AdminWebClient browser(webPort_, server.stateDirectory() + "/bench-ca.pem");
    browser.signIn(accountName, accountPassword);
    browser.get("/");  // opens the connection and warms what one view touches
    for (int i = 0; i < o_.views; ++i) {
      const bench::WebPage page = browser.get("/");
      if (!isWholeOverview(page)) throw std::runtime_error("a warm GET / failed: " + std::to_string(page.status));
      f.warmMs.push_back(page.ms);
    }
    std::cerr << ", warm view median " << fixed(quantile(f.warmMs, 0.5), 1) << " ms" << std::flush;
  }

  Options o_;
  std::string dir_;
  int webPort_ = 0;
  std::size_t outputBefore_ = 0;
  vornctl::SimulatedLog log_;
  int logDays_ = 0;
  std::string loadBefore_, loadAfter_;
  std::vector<GrantFigure> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    vorn::initProfile();
    WebAdminBench bench(parseOptions(argc, argv));
    bench.run();
    std::ostringstream tables;
    bench.print(tables);
    std::cout << "\n" << tables.str();
    if (!bench.options().markdown.empty()) {
      std::ofstream(bench.options().markdown) << tables.str();
      std::cout << "\nMarkdown tables written to " << bench.options().markdown << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "vorn-bench-web: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
