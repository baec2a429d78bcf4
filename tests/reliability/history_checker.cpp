// The three rules of a shared pool, checked on a history.
#include "tests/reliability/history_checker.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace rel::history {
namespace {

// Marks an open end: a size span with no later successful change stays in force to the end of the
// history.
constexpr Millis never = std::numeric_limits<Millis>::max();

std::string window(const Operation& operation) {
  return "[" + std::to_string(operation.start) + ", " + std::to_string(operation.end) +
         "] ms";
}

// For example, a successful grant of A by client at server 1 reads "grant by client of A at 1
// [100, 200] ms (ok)".
std::string describe(const Operation& operation) {
  std::string text = kindName(operation.kind) + " by " + operation.process;
  if (!operation.id.empty()) text += " of " + operation.id;
  if (operation.target >= 0) text += " at " + std::to_string(operation.target);
  return text + " " + window(operation) + " (" + outcomeName(operation.outcome) + ")";
}

// The sizes set, each with the span of time in which it may have been in force: from
// the start of its change until the end of the next change that surely happened.
class SizeHistory {
 public:
  // Every change gets a span, whatever its outcome, but only a later successful change closes a
  // span, at that change's end. Example: size 3 over [0, 10] and size 1 over [500, 600], both ok,
  // give the spans 3 over [0, 600] and 1 over [500, never].
  explicit SizeHistory(const std::vector<Operation>& operations) {
    std::vector<const Operation*> changes;
    for (const Operation& operation : operations) {
      if (operation.kind == Kind::size) changes.push_back(&operation);
    }
    std::sort(changes.begin(), changes.end(),
              [](const Operation* a, const Operation* b) { return a->start < b->start; });
    for (std::size_t i = 0; i < changes.size(); ++i) {
      Millis until = never;
      for (std::size_t j = i + 1; j < changes.size(); ++j) {
        if (changes[j]->outcome == Outcome::ok) {
          until = changes[j]->end;
          break;
        }
      }
      spans_.push_back({changes[i]->start, until, changes[i]->size});
    }
  }

  // The largest size that may have been in force at some moment of [from, to]; -1
  // when none was set.
  long largestIn(Millis from, Millis to) const {
    long largest = -1;
    for (const Span& span : spans_) {
      // Two closed intervals overlap when each starts no later than the other ends. With the spans
      // above, [700, 1000] meets only the second and gives 1, while [550, 1000] meets both and
      // gives 3.
      if (span.from <= to && span.until >= from) largest = std::max(largest, span.size);
    }
    return largest;
  }

 private:
  struct Span {
    Millis from, until;
    long size;
  };
  std::vector<Span> spans_;
};

// A grant of any outcome counts here, since one without an answer may have committed. The earliest
// start among an identifier's grants is the first moment its lease could exist.
void checkReadsWithinSize(const std::vector<const Operation*>& reads,
                          const std::vector<Operation>& operations,
                          std::vector<Finding>& findings) {
  const SizeHistory sizes(operations);
  // The earliest moment a lease of each identifier could have been granted.
  std::map<std::string, Millis> firstAsked;
  for (const Operation& operation : operations) {
    if (operation.kind != Kind::grant) continue;
    const auto [at, inserted] = firstAsked.emplace(operation.id, operation.start);
    if (!inserted) at->second = std::min(at->second, operation.start);
  }
  for (const Operation* read : reads) {
    // Leases whose identifier no grant in the history names add nothing. When none is named, the
    // window starts at 0, and the largest size up to the read's end applies.
    Millis newestGrant = 0;
    for (const ReadLease& lease : read->leases) {
      const auto asked = firstAsked.find(lease.id);
      if (asked != firstAsked.end()) newestGrant = std::max(newestGrant, asked->second);
    }
    const long allowed = sizes.largestIn(newestGrant, read->end);
    if (static_cast<long>(read->leases.size()) > allowed) {
      findings.push_back({withinSize, describe(*read) + " holds " +
                                          std::to_string(read->leases.size()) +
                                          " leases, but the size was at most " +
                                          std::to_string(allowed) + " from " +
                                          std::to_string(newestGrant) +
                                          " ms, when the newest of them was first asked for"});
    }
  }
}

// Each repeat of an identifier within one read is a separate finding, so three copies give two.
void checkOnePerIdentifier(const std::vector<const Operation*>& reads,
                           std::vector<Finding>& findings) {
  for (const Operation* read : reads) {
    std::set<std::string> seen;
    for (const ReadLease& lease : read->leases) {
      if (!seen.insert(lease.id).second) {
        findings.push_back({onePerIdentifier,
                            describe(*read) + " holds more than one lease of " + lease.id});
      }
    }
  }
}

// The end of the life of the lease that `grant` acknowledged, from the operations on
// its identifier after it (in the order of their starts).
Millis lifeEnd(const Operation& grant, const std::vector<const Operation*>& later,
               const LeaseTimes& times) {
  // Counting from the grant's start rather than its end takes the earliest moment the lease could
  // have been fixed, which gives the shortest life.
  Millis expiry = grant.start + times.firstLease;
  for (const Operation* operation : later) {
    // Once an operation starts after the lease may have run out, it cannot extend the lease, so
    // the operations after it are not looked at.
    if (operation->start >= expiry - times.margin) break;
    // Any later grant or return of the identifier, whatever its outcome, ends this lease's life at
    // its start.
    if (operation->kind != Kind::renew) return std::min(operation->start, expiry - times.margin);
    // A renewal surely takes effect only when it was answered OK before the shortened expiry; its
    // start then gives the new expiry. Any other renewal may or may not have been applied, so it
    // can only pull the expiry in. With 20 s renewals and a 2 s margin: a grant at 100 and a
    // renewal over [1000, 1100] make the expiry 21000. A renewal over [18000, 19500] ended past
    // 19000, so the expiry stays 21000 and the life ends at 19000.
    const bool tookEffect =
        operation->outcome == Outcome::ok && operation->end < expiry - times.margin;
    expiry = tookEffect ? operation->start + times.renewal
                        : std::min(expiry, operation->start + times.renewal);
  }
  return expiry - times.margin;
}

void checkNoneLost(const std::vector<const Operation*>& reads,
                   const std::vector<Operation>& operations, const LeaseTimes& times,
                   std::vector<Finding>& findings) {
  // Operations of every outcome are grouped, so an unanswered return or grant after a grant still
  // ends that grant's life in lifeEnd.
  std::map<std::string, std::vector<const Operation*>> byIdentifier;
  for (const Operation& operation : operations) {
    if (operation.kind == Kind::grant || operation.kind == Kind::renew ||
        operation.kind == Kind::returnToken) {
      byIdentifier[operation.id].push_back(&operation);
    }
  }
  for (auto& [id, ops] : byIdentifier) {
    std::stable_sort(ops.begin(), ops.end(),
                     [](const Operation* a, const Operation* b) { return a->start < b->start; });
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const Operation& grant = *ops[i];
      if (grant.kind != Kind::grant || grant.outcome != Outcome::ok) continue;
      const std::vector<const Operation*> later(ops.begin() + static_cast<long>(i) + 1, ops.end());
      const Millis end = lifeEnd(grant, later, times);
      // One finding per lease: the first read that shows it lost, and how many more do.
      const Operation* missing = nullptr;
      const Operation* replaced = nullptr;
      std::int64_t replacedBy = 0;
      long missingCount = 0, replacedCount = 0;
      for (const Operation* read : reads) {
        // Only reads lying wholly within the life count. A read begun before the grant was
        // answered may miss the lease, and one ending after the life may find it run out or
        // returned.
        if (read->start < grant.end || read->end > end) continue;
        const auto found = std::find_if(read->leases.begin(), read->leases.end(),
                                        [&](const ReadLease& lease) { return lease.id == id; });
        // A missing lease and one carrying another grant time are separate findings. A grant time
        // of 0 on either side skips the comparison.
        if (found == read->leases.end()) {
          if (missingCount++ == 0) missing = read;
        } else if (found->issuedAt != 0 && grant.issuedAt != 0 &&
                   found->issuedAt != grant.issuedAt) {
          if (replacedCount++ == 0) {
            replaced = read;
            replacedBy = found->issuedAt;
          }
        }
      }
      const std::string alive = ", alive until " + std::to_string(end) + " ms";
      if (missing != nullptr) {
        findings.push_back({noneLost, describe(*missing) + " misses the lease of " +
                                          describe(grant) + alive + " (and " +
                                          std::to_string(missingCount - 1) +
                                          " later reads in its life)"});
      }
      if (replaced != nullptr) {
        findings.push_back({noneLost, describe(*replaced) + " holds a lease of " + id +
                                          " granted at " + std::to_string(replacedBy) +
                                          " in place of that of " + describe(grant) +
                                          ", granted at " + std::to_string(grant.issuedAt) +
                                          alive + " (and " + std::to_string(replacedCount - 1) +
                                          " later reads in its life)"});
      }
    }
  }
}

}  // namespace

// Only successful reads are checked, since only they carry what the pool held. Sorting them by
// start makes the first read named in a finding the earliest one. The checks run in a fixed order,
// so findings come grouped by rule: size, then losses, then duplicates.
std::vector<Finding> checkHistory(const std::vector<Operation>& operations,
                                  const LeaseTimes& times) {
  std::vector<const Operation*> reads;
  for (const Operation& operation : operations) {
    if (operation.kind == Kind::read && operation.outcome == Outcome::ok) {
      reads.push_back(&operation);
    }
  }
  std::stable_sort(reads.begin(), reads.end(),
                   [](const Operation* a, const Operation* b) { return a->start < b->start; });
  std::vector<Finding> findings;
  checkReadsWithinSize(reads, operations, findings);
  checkNoneLost(reads, operations, times, findings);
  checkOnePerIdentifier(reads, findings);
  return findings;
}

}  // namespace rel::history
