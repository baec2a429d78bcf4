// The fault schedule of a seed.
#include "tests/reliability/fault_schedule.h"

#include <algorithm>
#include <utility>

namespace rel::history {
namespace {

// splitmix64: the same numbers for a seed everywhere.
class Numbers {
 public:
  // The same seed always yields the same sequence, so a seed's schedule can be rebuilt exactly.
  explicit Numbers(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A number in [low, high].
  std::int64_t between(std::int64_t low, std::int64_t high) {
    // Reduces the full 64-bit draw modulo the range size, so between(0, 1) is next() % 2.
    return low + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(high - low + 1));
  }

 private:
  std::uint64_t state_;
};

}  // namespace

// Draws happen in a fixed order: the shuffle, then the leader choice, then each fault's start,
// length and target. Adding or moving a draw changes every later value for a seed.
std::vector<Fault> faultSchedule(std::uint64_t seed, Millis runLength, int members, int servers) {
  Numbers numbers(seed);
  std::vector<FaultKind> kinds = {FaultKind::killMember,  FaultKind::pauseMember,
                                  FaultKind::killServer,  FaultKind::pauseServer,
                                  FaultKind::skewServerClock, FaultKind::restartEtcd};
  // A Fisher-Yates shuffle: each position, from the last down, swaps with one at or before it, so
  // each of the six kinds appears exactly once.
  for (std::size_t i = kinds.size() - 1; i > 0; --i) {
    std::swap(kinds[i], kinds[static_cast<std::size_t>(numbers.between(0, static_cast<std::int64_t>(i)))]);
  }
  // One of the two member faults strikes the leader, the other a member the seed names.
  const bool killTheLeader = numbers.between(0, 1) == 1;
  // Equal slots after a quiet start, each fault within its slot and over before the
  // next begins.
  const Millis slot = runLength / static_cast<Millis>(kinds.size() + 1);
  std::vector<Fault> schedule;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    Fault fault;
    fault.kind = kinds[i];
    fault.at = slot * static_cast<Millis>(i + 1) + numbers.between(0, slot / 5);
    // With at 11500 in slot 1, longest is 10000 - 1500 - 1000 = 7500, so the fault ends at least
    // one second before the next slot.
    const Millis longest = slot - (fault.at - slot * static_cast<Millis>(i + 1)) - 1000;
    fault.lasting = std::min<Millis>(longest, numbers.between(slot / 3, slot * 2 / 3));
    switch (fault.kind) {
      case FaultKind::killMember:
      case FaultKind::pauseMember:
        // Exactly one of killMember and pauseMember gets leader set to true.
        fault.leader = (fault.kind == FaultKind::killMember) == killTheLeader;
        // The target is drawn even for the leader fault, which keeps the later draws in step
        // whichever fault strikes the leader.
        fault.target = static_cast<int>(numbers.between(0, members - 1));
        break;
      case FaultKind::killServer:
      case FaultKind::pauseServer:
        // Kill and pause choose among every server but the last, which is kept for the clock skew.
        fault.target = static_cast<int>(numbers.between(0, servers - 2));
        break;
      case FaultKind::skewServerClock:
        fault.target = servers - 1;
        break;
      case FaultKind::restartEtcd:
        break;
    }
    schedule.push_back(fault);
  }
  return schedule;
}

std::string describe(const Fault& fault) {
  const std::string member = fault.leader ? "the leading etcd member"
                                          : "etcd member " + std::to_string(fault.target);
  const std::string server = "server " + std::to_string(fault.target);
  std::string what;
  switch (fault.kind) {
    case FaultKind::killMember: what = "kill -9 of " + member; break;
    case FaultKind::pauseMember: what = "SIGSTOP of " + member; break;
    case FaultKind::killServer: what = "kill -9 of " + server; break;
    case FaultKind::pauseServer: what = "SIGSTOP of " + server; break;
    case FaultKind::skewServerClock: what = server + " with its clock 1000 s ahead"; break;
    case FaultKind::restartEtcd: what = "every etcd member killed and started again"; break;
  }
  return what + " at " + std::to_string(fault.at) + " ms for " + std::to_string(fault.lasting) +
         " ms";
}

}  // namespace rel::history
