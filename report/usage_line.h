// One line of the server's usage log (docs/usage-log.md), read for the usage report. A
// report reads millions of them, so the reader is a small JSON scanner of its own that
// fills a line object reused from one line to the next, rather than a document tree
// built per line. It accepts only what a JSON parser accepts as one object (strings
// must be valid UTF-8, escapes complete, nothing after the object but blanks), so a
// line torn by a crash or damaged in any other way is refused whole. Members it does
// not use are checked and skipped, so a later server may add some; values nested far
// deeper than the server's own are refused. Pure; a line object belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::report {

enum class UsageEvent { start, leases, stop, grant, regrant, end, refusal, pool, admin, unknown };

// The facts of a lease, or of a refused request, as the client sent them (unescaped).
struct LeaseFacts {
  std::string token;
  std::string login;
  std::string computer;
  std::string appVersion;
  std::string ip;
  std::string granted;  // the grant's time, as written
  // Only in the lease lists of `start` and `leases` lines; -1 when absent.
  std::int64_t expires = -1;

  void clear();
};

struct UsageLine {
  std::int64_t time = 0;
  UsageEvent event = UsageEvent::unknown;
  LeaseFacts facts;     // grant, regrant, end, refusal
  std::string how;      // end
  std::string reason;   // refusal
  std::string rule;     // refusal by a seat policy: the refusing rule's name; may be absent
  std::int64_t count = 1;   // refusal
  // refusal: the refusals of clients the server did not fold one by one (no facts).
  bool otherClients = false;
  std::int64_t pool = -1;   // start, leases, pool
  // admin: an administrator's action through the web administration: the account, its
  // address, the action and what it was done to.
  std::string by;
  std::string from;
  std::string action;
  std::string detail;
  // start and leases: the leases held. Only the first `leaseCount` entries belong to
  // this line; the vector keeps its entries from line to line to reuse their room.
  std::vector<LeaseFacts> leases;
  std::size_t leaseCount = 0;
};

// Reads `text`, one line without its line end, into `line`. Returns false when it is
// not one JSON object, or lacks what its event needs (`time` and `event` always;
// `token` for the events of a lease; `pool` and `leases` for start and leases; `pool`
// for pool; `reason` for refusal; `by` and `action` for admin), or a member has the
// wrong type; `line` then holds
// nothing of use. A line of an event this reader does not know is read as `unknown`.
bool readUsageLine(std::string_view text, UsageLine& line);

// A lease is known by its token identifier and its grant's time, as the lines of its
// grant, its end and the lists of leases held all carry them: a hash of the two.
std::uint64_t leaseIdentity(const LeaseFacts& facts);

}  // namespace vorn::report
