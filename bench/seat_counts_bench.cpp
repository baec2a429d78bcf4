// What the seat policy adds to a grant under the ledger's lock, with the benchmark's
// policy (bench/bench_policy.h) and 100,000 leases counted: the judgement of a grant
// that replaces its client's own lease, and that lease's end and the new one's start
// (SeatCounts::judge, remove and add), for the clients of the leases in turn. Beside it
// the same with no policy, and the making of the rules and the counting of the leases
// that a policy load does.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_ids.h"
#include "bench/bench_policy.h"
#include "bench/microbench.h"
#include "policy/policy_parser.h"
#include "policy/seat_counts.h"

namespace {

constexpr std::uint32_t leasesCounted = 100000;
constexpr std::int64_t poolSize = 1000000;

// The clients of the bench's leases; the views of Client point into these strings.
struct Clients {
  std::vector<std::string> logins, computers;
  std::string address = "127.0.0.1";
  std::vector<vorn::policy::Client> all;

  Clients() {
    for (std::uint32_t i = 0; i < leasesCounted; ++i) {
      logins.push_back(bench::leaseLogin(i));
      computers.push_back(bench::leaseComputer(i));
    }
    for (std::uint32_t i = 0; i < leasesCounted; ++i) all.push_back({logins[i], computers[i], address});
  }
};

// Made once for every benchmark of the run: Google Benchmark calls a benchmark several
// times, and the policy takes a second or more to parse.
struct Counted {
  Clients clients;
  std::shared_ptr<const vorn::policy::SeatRules> rules;
  vorn::policy::SeatCounts withPolicy, withoutPolicy;

  Counted() {
    const std::string text = bench::benchPolicy();
    vorn::policy::ParsedPolicy parsed = vorn::policy::parsePolicy(text);
    rules = std::make_shared<const vorn::policy::SeatRules>(std::move(parsed.policy), text);
    withPolicy = vorn::policy::SeatCounts(rules);
    for (const vorn::policy::Client& client : clients.all) {
      withPolicy.add(client);
      withoutPolicy.add(client);
    }
  }
};

Counted& counted() {
  static Counted made;
  return made;
}

void judgeAndReplace(benchmark::State& state, bool withPolicy) {
  const Clients& clients = counted().clients;
  // Each round leaves the counts as it found them.
  vorn::policy::SeatCounts& counts = withPolicy ? counted().withPolicy : counted().withoutPolicy;
  std::uint32_t next = 0;
  std::int64_t refused = 0;
  for (auto _ : state) {
    // A regrant, as the ledger makes it: the client's lease taken off, the grant
    // judged, the new lease counted with the rules found when it was judged.
    const vorn::policy::Client& client = clients.all[next];
    counts.remove(client);
    const vorn::policy::Verdict verdict = counts.judge(client, poolSize, leasesCounted - 1);
    refused += verdict.granted ? 0 : 1;
    counts.addJudged(client);
    next = next + 1 == leasesCounted ? 0 : next + 1;
  }
  if (refused > 0) state.SkipWithError("the policy refused grants");
}

void seatCountsGrant(benchmark::State& state) { judgeAndReplace(state, true); }
void seatCountsGrantNoPolicy(benchmark::State& state) { judgeAndReplace(state, false); }

// The rules made from the text (a load does it before it takes the ledger's lock).
void seatRulesFromText(benchmark::State& state) {
  const std::string text = bench::benchPolicy();
  for (auto _ : state) {
    vorn::policy::ParsedPolicy parsed = vorn::policy::parsePolicy(text);
    vorn::policy::SeatRules rules(std::move(parsed.policy), text);
    benchmark::DoNotOptimize(&rules);
  }
}

// The counting of 100,000 leases under new rules, as a load does it.
void seatCountsOfLeases(benchmark::State& state) {
  for (auto _ : state) {
    vorn::policy::SeatCounts counts(counted().rules);
    counts.reserve(leasesCounted);
    counts.addAll(counted().clients.all);
    benchmark::DoNotOptimize(&counts);
  }
}

}  // namespace

void registerSeatCountsBenchmarks() {
  benchmark::RegisterBenchmark("seatCounts/judgeRemoveAdd/policy", seatCountsGrant);
  benchmark::RegisterBenchmark("seatCounts/judgeRemoveAdd/noPolicy", seatCountsGrantNoPolicy);
  benchmark::RegisterBenchmark("seatRules/parseAndIndex", seatRulesFromText)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("seatCounts/count100000Leases", seatCountsOfLeases)->Unit(benchmark::kMillisecond);
}
