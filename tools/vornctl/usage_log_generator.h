// A usage log made up as a busy site's server would write it, for the tests and the
// benchmark of the usage report: seats that start jobs on working days and hold a
// token while each runs, a pool that is at times too small, clients of an old version
// turned away, leases returned, released by the operator, replaced when their client
// asks again, and run out after a crash (their end written only when the server next
// looks, with the time they ran out), a restart of the server every Wednesday at
// noon, one change of the pool size half way, files rotated by size, and, if asked, a
// seat policy that turns some clients away. The same site and seed give the same bytes.
// Pure apart from writing the files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vornctl {

struct SimulatedSite {
  int seats = 10;
  int pool = 5;                        // until half way, then a tenth more
  std::int64_t firstDay = 1796601600;  // 00:00 UTC of a Monday (2026-12-07)
  int days = 7;
  int jobsPerSeat = 4;                 // on each working day
  std::uint32_t seed = 1;
  std::uint64_t fileBytes = 0;         // a new file past this size; 0: one file
  bool keepLeases = false;             // fill SimulatedLog::leases
  // A seat policy: the login of seat 3 excluded, and the computers of every tenth seat
  // (9, 19, ...) a lab that may hold 2 tokens at most.
  bool seatPolicy = false;
};

struct SimulatedLog {
  std::vector<std::string> paths;  // oldest first
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  std::int64_t lastTime = 0;       // of the last line

  // What the log says happened, to check a report against: every lease from the time
  // of its grant to the time of its end line (INT64_MAX when none was written), with
  // its holder; and the refusals, summed over their counts.
  struct Lease {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    std::string login;
  };
  std::vector<Lease> leases;
  std::int64_t refusedPoolFull = 0;
  std::int64_t refusedAppVersion = 0;
  std::map<std::string, std::int64_t> refusedByRule;  // the seat policy's, by rule
};

// Writes the log of `site` into `folder` as the usage log `name` (the file being
// written and the rotated ones, as the server names them). Returns false when a file
// cannot be written.
bool writeSimulatedUsageLog(const SimulatedSite& site, const std::string& folder,
                            const std::string& name, SimulatedLog& log);

}  // namespace vornctl
