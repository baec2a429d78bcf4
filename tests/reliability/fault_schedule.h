// The faults of one history test's run, chosen from a seed: which fault comes when,
// for how long, and to which etcd member or server. The same seed gives the same
// schedule on every machine (its own generator, no library distribution), so a failing
// run's seed repeats its faults; only "the leader" is found when the fault comes.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/reliability/history.h"

namespace rel::history {

enum class FaultKind {
  killMember,       // kill -9 of an etcd member, started again when the fault ends
  pauseMember,      // SIGSTOP of an etcd member, SIGCONT when the fault ends
  killServer,       // kill -9 of a server, started again when the fault ends
  pauseServer,      // SIGSTOP of a server, SIGCONT when the fault ends
  skewServerClock,  // a server started again with its clock far ahead, then with its own
  restartEtcd,      // every member killed at once, all started again when the fault ends
};

struct Fault {
  FaultKind kind = FaultKind::killMember;
  Millis at = 0;       // since the clients began
  Millis lasting = 0;  // until the fault ends
  bool leader = false; // a member fault strikes whichever member leads at `at`
  int target = 0;      // the member or server otherwise
};

// The schedule of `seed` for a run of `runLength`: each kind of fault once, in an order
// and at moments the seed chooses, one after the other (a fault ends before the next
// begins, so that a quorum is lost only by the restart of etcd). Of the two member
// faults one strikes the leader, the other one of `members`; server kills and pauses one of
// the servers but the last; the clock of the last server is the one moved.
std::vector<Fault> faultSchedule(std::uint64_t seed, Millis runLength, int members, int servers);

std::string describe(const Fault& fault);

}  // namespace rel::history
