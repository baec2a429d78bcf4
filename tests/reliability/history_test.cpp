// The shared pool's rules proved on a history, in the manner of Jepsen: three etcd
// members and three servers of one pool on 127.0.0.1, clients granting, renewing and
// returning against every server, readers of the pool's keys in etcd (linearizable
// reads, recorded as operations too), the operator changing the pool's size, and
// faults from a seeded schedule (fault_schedule.h): etcd members killed and paused,
// the leader among them, servers killed and paused, one server's clock 1000 s ahead
// (libfaketime, with its monotonic clock left alone), and every member restarted.
// The servers are a build of their own whose renewals last 20 s, and some clients stop
// renewing, so leases run out and are deleted within the run.
//
// The history checker (history_checker.h) then proves from the operations alone that
// no grant committed with the leases at the pool's size, that no lease a client was
// granted was lost while it lived, and that no read held two leases of an identifier.
// The run prints its seed (VORN_HISTORY_SEED chooses another) and keeps its history
// (history.jsonl), the servers' output and, when it fails, the members' logs in
// <build>/tests/reliability/history/.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/etcd_http.h"
#include "tests/reliability/fault_schedule.h"
#include "tests/reliability/history.h"
#include "tests/reliability/history_checker.h"
#include "tests/reliability/http_client.h"
#include "tests/reliability/pool_keys.h"
#include "tests/reliability/server_process.h"
#include "tests/reliability/test_support.h"
#include "tests/support/etcd_cluster.h"
#include "tests/support/free_port.h"
#include "tests/support/spawned_program.h"

namespace {

using namespace std::chrono_literals;
using namespace rel::history;

constexpr std::int64_t dateValue = 1798675200;
constexpr char poolName[] = "history";
constexpr int memberCount = 3;
constexpr int serverCount = 3;
constexpr int clientCount = 14;
// Clients 0 and 1 stop renewing some of their leases, so that they run out.
constexpr int forgetfulClients = 2;
constexpr int readerCount = 2;
// From the first client's start to the last fault's end.
constexpr Millis runLength = 120000;
// The pool's sizes: at the start, made smaller, made larger; fewer tokens than clients.
constexpr long firstSize = 10, smallerSize = 7, largerSize = 12;
constexpr std::uint64_t defaultSeed = 25;
// The short-lease server's renewals, and a fresh grant's lease.
constexpr LeaseTimes leaseTimes{2 * 3600 * 1000, 20 * 1000, 2000};
// The client library gives a request up after 15 s.
constexpr int requestTimeoutMs = 15000;
constexpr int readTimeoutMs = 3000;
constexpr auto patience = 30s;
constexpr char faketimeLibrary[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

std::uint64_t seedOfRun() {
  const char* chosen = std::getenv("VORN_HISTORY_SEED");
  return chosen != nullptr && *chosen != '\0' ? std::strtoull(chosen, nullptr, 10) : defaultSeed;
}

std::string artefactFolder() { return std::string(VORN_RELIABILITY_OUT) + "/history"; }

// The identifier of a client's session: the client and a count, 8 hexadecimal digits.
std::string sessionId(int client, int session) {
  char text[9];
  std::snprintf(text, sizeof text, "%02x%06x", client & 0xff, session & 0xffffff);
  return text;
}

// Lets the client and reader threads pause until the run ends.
class RunFlag {
 public:
  void end() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  bool ended() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }
  // Waits `ms`, or less when the run ends meanwhile; true when it has ended.
  bool pause(Millis ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return ended_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
};

// What a client holds after a grant.
struct Held {
  std::string serverId;
  std::int64_t issuedAt = 0;
};

// One client: sessions of a fresh identifier each, granted at some server (another one
// after a request without an answer, as the client library does), renewed a few times
// at any server, then returned, or (a forgetful client, now and then) dropped.
class Client {
 public:
  Client(int number, const std::array<int, serverCount>& ports, Recorder& history, RunFlag& run)
      : number_(number), ports_(ports), history_(history), run_(run),
        numbers_(static_cast<std::uint64_t>(number) * 7919 + seedOfRun()) {}

  void operator()() {
    for (int session = 0; !run_.ended(); ++session) {
      const std::string id = sessionId(number_, session);
      const std::optional<Held> held = grant(id);
      if (!held) continue;
      const int renewals = 1 + static_cast<int>(numbers_() % 4);
      for (int r = 0; r < renewals; ++r) {
        if (run_.pause(2000 + static_cast<Millis>(numbers_() % 3000))) return;
        send(Kind::renew, id, rel::renewalRequest(id, held->serverId, held->issuedAt),
             held->issuedAt);
      }
      // A forgetful client drops the leases of its first two sessions, early enough for
      // them to run out and be deleted within the run, and one in four after them.
      if (number_ < forgetfulClients && (session < 2 || numbers_() % 4 == 0)) continue;
      send(Kind::returnToken, id, rel::returnRequest(id, held->serverId, held->issuedAt),
           held->issuedAt);
    }
  }

 private:
  std::optional<Held> grant(const std::string& id) {
    int server = static_cast<int>(numbers_() % serverCount);
    for (int attempt = 0; attempt < 4 && !run_.ended(); ++attempt) {
      Operation operation = begin(Kind::grant, id, server);
      const std::optional<std::string> body = exchange(
          server, rel::grantRequestV2(id, "c" + std::to_string(number_), "PC" + id, "1.0"));
      operation.end = history_.now();
      const std::optional<rel::Grant> granted = body ? rel::parseGrant(*body) : std::nullopt;
      if (granted) {
        operation.outcome = Outcome::ok;
        operation.issuedAt = granted->issuedAt;
      } else if (body && (*body == "NOTOKEN" || *body == "REFUSED")) {
        operation.outcome = Outcome::refused;
      }
      history_.add(operation);
      if (granted) return Held{granted->serverId, granted->issuedAt};
      server = (server + 1) % serverCount;
      // The next server a moment later, as the client library goes on; a refusal a
      // little later, as a waiting user would.
      const Millis wait = operation.outcome == Outcome::refused ? 500 : 200;
      if (run_.pause(wait + static_cast<Millis>(numbers_() % static_cast<std::uint64_t>(wait * 2)))) {
        break;
      }
    }
    // Every server tried: the user waits a while before asking again.
    run_.pause(1000 + static_cast<Millis>(numbers_() % 1000));
    return std::nullopt;
  }

  // A renewal or return, sent again to the next server once when it got no answer.
  void send(Kind kind, const std::string& id, const std::string& request, std::int64_t issuedAt) {
    int server = static_cast<int>(numbers_() % serverCount);
    for (int attempt = 0; attempt < 2; ++attempt) {
      Operation operation = begin(kind, id, server);
      operation.issuedAt = issuedAt;
      const std::optional<std::string> body = exchange(server, request);
      operation.end = history_.now();
      if (body && *body == "OK") operation.outcome = Outcome::ok;
      history_.add(operation);
      if (operation.outcome == Outcome::ok) return;
      server = (server + 1) % serverCount;
      if (run_.pause(200)) return;
    }
  }

  Operation begin(Kind kind, const std::string& id, int server) const {
    Operation operation;
    operation.kind = kind;
    operation.process = "client" + std::to_string(number_);
    operation.id = id;
    operation.target = server;
    operation.start = history_.now();
    return operation;
  }

  std::optional<std::string> exchange(int server, const std::string& request) const {
    return rel::replyBody(rel::exchange(ports_[server], request, requestTimeoutMs).bytes);
  }

  const int number_;
  const std::array<int, serverCount> ports_;
  Recorder& history_;
  RunFlag& run_;
  std::mt19937_64 numbers_;
};

// One reader: linearizable reads of the pool's keys at a member chosen at random.
void readPool(int number, const std::vector<int>& memberPorts, Recorder& history, RunFlag& run) {
  std::mt19937_64 numbers(seedOfRun() + 1000 + static_cast<std::uint64_t>(number));
  const std::string prefix = poolPrefix(poolName);
  do {
    Operation operation;
    operation.kind = Kind::read;
    operation.process = "reader" + std::to_string(number);
    operation.target = static_cast<int>(numbers() % memberPorts.size());
    operation.start = history.now();
    const auto keys = readKeys(memberPorts[static_cast<std::size_t>(operation.target)], prefix,
                               readTimeoutMs);
    operation.end = history.now();
    if (keys) {
      const PoolKeys pool = poolOfKeys(prefix, *keys);
      operation.outcome = Outcome::ok;
      operation.size = pool.size;
      operation.leases = pool.leases;
    }
    history.add(operation);
  } while (!run.pause(150 + static_cast<Millis>(numbers() % 150)));
}

// The leases whose clients stopped renewing them (granted, never returned) that a read
// showed and the last read no longer did: expiry at work within the run.
long deletedByExpiry(const std::vector<Operation>& operations) {
  std::set<std::string> granted, returned, seen;
  const Operation* lastRead = nullptr;
  for (const Operation& operation : operations) {
    if (operation.kind == Kind::grant && operation.outcome == Outcome::ok) granted.insert(operation.id);
    if (operation.kind == Kind::returnToken) returned.insert(operation.id);
    if (operation.kind != Kind::read || operation.outcome != Outcome::ok) continue;
    for (const ReadLease& lease : operation.leases) seen.insert(lease.id);
    if (lastRead == nullptr || operation.start > lastRead->start) lastRead = &operation;
  }
  if (lastRead == nullptr) return 0;
  std::set<std::string> atEnd;
  for (const ReadLease& lease : lastRead->leases) atEnd.insert(lease.id);
  long deleted = 0;
  for (const std::string& id : granted) {
    deleted += returned.count(id) == 0 && seen.count(id) != 0 && atEnd.count(id) == 0;
  }
  return deleted;
}

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    if (HasFatalFailure()) return;
    std::filesystem::remove_all(artefactFolder());
    std::filesystem::create_directories(artefactFolder());
    for (int i = 0; i < serverCount; ++i) {
      states[i] = std::make_unique<rel::StateDirectory>();
      ports[i] = freePort();
      ASSERT_GT(ports[i], 0);
      // One token in the server's own record: the pool's size comes from etcd.
      states[i]->writeRecord(rel::recordText(1, dateValue, ports[i], {}));
      const ProgramRun set = vornctl(
          i, {"set", "store", "etcd", etcd.endpointsText(), "--pool", poolName});
      ASSERT_EQ(set.exitCode, 0) << set.output << set.errors;
      startServer(i, false);
      ASSERT_TRUE(processes[i]->waitUntilServing(ports[i], patience))
          << "server " << i << ": " << processes[i]->output();
    }
    for (const std::string& endpoint : etcd.endpoints()) {
      memberPorts.push_back(portOfEndpoint(endpoint));
    }
  }

  void TearDown() override {
    for (auto& process : processes) {
      if (process) process->killHard();
    }
    if (HasFailure()) {
      for (int m = 0; m < memberCount; ++m) {
        std::error_code ignored;
        std::filesystem::copy_file(etcd.logFile(m),
                                   artefactFolder() + "/member" + std::to_string(m) + ".log",
                                   std::filesystem::copy_options::overwrite_existing, ignored);
      }
    }
  }

  // Starts server `index` on its state directory, its clock 1000 s ahead when asked;
  // does not wait for it to serve (etcd may be down).
  void startServer(int index, bool clockAhead) {
    rel::ServerProcess::Options options;
    options.keepInputOpen = false;
    options.program = VORN_SHORT_LEASE_SERVER_PATH;
    options.environment = {{"STATE_DIRECTORY", states[index]->path()}};
    if (clockAhead) {
      options.environment.insert(options.environment.end(),
                                 {{"LD_PRELOAD", faketimeLibrary},
                                  {"FAKETIME", "+1000s"},
                                  {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}});
    }
    processes[index] = std::make_unique<rel::ServerProcess>(
        artefactFolder() + "/server" + std::to_string(index) + ".log", options);
  }

  // vornctl on server `index`'s state directory; exit code -1 when it did not end in
  // time (it is killed then).
  ProgramRun vornctl(int index, std::vector<std::string> arguments) {
    SpawnedProgram::Launch launch(VORNCTL_PATH, std::move(arguments));
    launch.environment = {{"STATE_DIRECTORY", states[index]->path()}};
    launch.streams = SpawnedProgram::Streams::apart;
    SpawnedProgram program(launch);
    ProgramRun run;
    const std::optional<int> code = program.waitForExit(patience);
    run.exitCode = code.value_or(-1);
    run.output = program.output();
    run.errors = program.errors();
    return run;
  }

  // The operator sets the pool's size, recorded as an operation of the history.
  void setSize(long size) {
    Operation operation;
    operation.kind = Kind::size;
    operation.process = "operator";
    operation.size = size;
    operation.start = history.now();
    const ProgramRun run = vornctl(0, {"set", "pool", std::to_string(size)});
    operation.end = history.now();
    operation.outcome = run.exitCode == 0 ? Outcome::ok
                        : run.exitCode < 0 ? Outcome::noAnswer
                                           : Outcome::refused;
    if (operation.outcome != Outcome::ok) operation.note = run.output + run.errors;
    history.add(operation);
  }

  // Starts `fault`; returns what it struck, for its end.
  int beginFault(const Fault& fault) {
    int target = fault.target;
    if (fault.leader) {
      const int leader = leadingMember(memberPorts);
      if (leader >= 0) target = leader;
    }
    switch (fault.kind) {
      case FaultKind::killMember: etcd.kill(target); break;
      case FaultKind::pauseMember: etcd.signal(target, SIGSTOP); break;
      case FaultKind::killServer: processes[target]->killHard(); break;
      case FaultKind::pauseServer: processes[target]->sendSignal(SIGSTOP); break;
      case FaultKind::skewServerClock:
        processes[target]->killHard();
        startServer(target, true);
        break;
      case FaultKind::restartEtcd:
        for (int m = 0; m < memberCount; ++m) etcd.kill(m);
        break;
    }
    return target;
  }

  void endFault(const Fault& fault, int target) {
    switch (fault.kind) {
      case FaultKind::killMember: etcd.restart(target); break;
      case FaultKind::pauseMember: etcd.signal(target, SIGCONT); break;
      case FaultKind::killServer: startServer(target, false); break;
      case FaultKind::pauseServer: processes[target]->sendSignal(SIGCONT); break;
      case FaultKind::skewServerClock:
        processes[target]->killHard();
        startServer(target, false);
        break;
      case FaultKind::restartEtcd:
        for (int m = 0; m < memberCount; ++m) etcd.restart(m);
        break;
    }
  }

  // Runs the faults and the changes of size in the order of their moments, on this
  // thread (the programs it starts live as long as the thread that started them).
  void runSchedule(const std::vector<Fault>& faults, Millis clientsBegan) {
    struct Step {
      Millis at;
      std::function<void()> act;
    };
    std::vector<Step> steps;
    std::map<std::size_t, int> struck;
    std::map<std::size_t, Millis> began;
    for (std::size_t f = 0; f < faults.size(); ++f) {
      const Fault& fault = faults[f];
      steps.push_back({fault.at, [&, f, fault] {
                         began[f] = history.now();
                         struck[f] = beginFault(fault);
                       }});
      steps.push_back({fault.at + fault.lasting, [&, f, fault] {
                         endFault(fault, struck[f]);
                         Operation operation;
                         operation.kind = Kind::fault;
                         operation.process = "faults";
                         operation.target = struck[f];
                         operation.start = began[f];
                         operation.end = history.now();
                         operation.outcome = Outcome::ok;
                         operation.note = describe(fault);
                         history.add(operation);
                       }});
    }
    steps.push_back({runLength * 2 / 5, [&] { setSize(smallerSize); }});
    steps.push_back({runLength * 3 / 4, [&] { setSize(largerSize); }});
    std::stable_sort(steps.begin(), steps.end(),
                     [](const Step& a, const Step& b) { return a.at < b.at; });
    for (const Step& step : steps) {
      // The schedule's own pace: nothing to observe, the moment is the point.
      const Millis wait = clientsBegan + step.at - history.now();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      step.act();
    }
    const Millis rest = clientsBegan + runLength - history.now();
    if (rest > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rest));
  }

  // Declared first, so that the servers go before the members they speak to.
  EtcdCluster etcd{memberCount};
  std::array<std::unique_ptr<rel::StateDirectory>, serverCount> states;
  std::array<int, serverCount> ports{};
  std::array<std::unique_ptr<rel::ServerProcess>, serverCount> processes;
  std::vector<int> memberPorts;
  Recorder history;
};

TEST_F(History, ClientsReadersAndFaultsKeepThePoolsRules) {
  ASSERT_FALSE(HasFailure());
  const std::uint64_t seed = seedOfRun();
  const std::vector<Fault> faults = faultSchedule(seed, runLength, memberCount, serverCount);
  std::cout << "history seed: " << seed << " (VORN_HISTORY_SEED chooses another)\n";
  for (const Fault& fault : faults) std::cout << "  fault: " << describe(fault) << "\n";
  rel::figure("seed", std::to_string(seed));

  setSize(firstSize);
  RunFlag run;
  std::vector<std::thread> threads;
  const Millis clientsBegan = history.now();
  for (int c = 0; c < clientCount; ++c) {
    threads.emplace_back(Client(c, ports, history, run));
  }
  for (int r = 0; r < readerCount; ++r) {
    threads.emplace_back(readPool, r, memberPorts, std::ref(history), std::ref(run));
  }
  runSchedule(faults, clientsBegan);
  run.end();
  for (std::thread& thread : threads) thread.join();

  const std::vector<Operation> operations = history.operations();
  ASSERT_TRUE(history.writeJsonLines(artefactFolder() + "/history.jsonl"));
  std::map<std::string, long> counts;
  long leasesSeen = 0;
  for (const Operation& operation : operations) {
    ++counts[kindName(operation.kind) + " " + outcomeName(operation.outcome)];
    if (operation.kind == Kind::read && operation.outcome == Outcome::ok) {
      leasesSeen = std::max<long>(leasesSeen, static_cast<long>(operation.leases.size()));
    }
  }
  for (const auto& [name, count] : counts) rel::figure(name, std::to_string(count));
  rel::figure("most leases in one read", std::to_string(leasesSeen));
  rel::figure("dropped leases seen deleted by expiry", std::to_string(deletedByExpiry(operations)));

  // The run must have exercised what it claims to: grants granted and refused, reads
  // that saw leases.
  EXPECT_GT(counts["grant ok"], 0);
  EXPECT_GT(counts["grant refused"], 0);
  EXPECT_GT(counts["read ok"], 0);

  const std::vector<Finding> findings = checkHistory(operations, leaseTimes);
  std::map<std::string, long> byRule;
  std::string shown;
  std::ofstream all(artefactFolder() + "/findings.txt", std::ios::trunc);
  for (const Finding& finding : findings) {
    all << finding.property << ": " << finding.text << "\n";
    if (byRule[finding.property]++ < 5) shown += "\n  " + finding.property + ": " + finding.text;
  }
  for (const char* rule : {withinSize, noneLost, onePerIdentifier}) {
    rel::figure(std::string("findings: ") + rule, std::to_string(byRule[rule]));
  }
  EXPECT_TRUE(findings.empty()) << findings.size() << " findings (seed " << seed
                                << "; history and logs in " << artefactFolder() << "):" << shown;
}

}  // namespace
