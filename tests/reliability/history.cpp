// The operations of a history test's run, and their JSON lines.
#include "tests/reliability/history.h"

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

namespace rel::history {

// Gives the text used both in the JSON lines and in the checker's finding texts; returnToken
// prints as "return". The return after the switch covers a value outside the enumerators, which
// the switch does not handle.
std::string kindName(Kind kind) {
  switch (kind) {
    case Kind::grant: return "grant";
    case Kind::renew: return "renew";
    case Kind::returnToken: return "return";
    case Kind::read: return "read";
    case Kind::size: return "size";
    case Kind::fault: return "fault";
  }
  return "unknown";
}

std::string outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::ok: return "ok";
    case Outcome::refused: return "refused";
    case Outcome::noAnswer: return "no answer";
  }
  return "unknown";
}

// The five fields op, process, start, end and outcome are always written. Each other field is
// written only when it differs from Operation's default (target -1, empty id, issuedAt 0, size -1,
// empty note), so a target of -1 or a grant time of 0 is left out of the line.
std::string jsonLine(const Operation& operation) {
  nlohmann::json line = {{"op", kindName(operation.kind)},
                         {"process", operation.process},
                         {"start", operation.start},
                         {"end", operation.end},
                         {"outcome", outcomeName(operation.outcome)}};
  if (operation.target >= 0) line["target"] = operation.target;
  if (!operation.id.empty()) line["id"] = operation.id;
  if (operation.issuedAt != 0) line["issuedAt"] = operation.issuedAt;
  if (operation.size >= 0) line["size"] = operation.size;
  if (!operation.note.empty()) line["note"] = operation.note;
  // A successful read gets a leases array even when it found none, so an empty pool shows as
  // "leases": []. A read that got no answer or was refused has no leases field.
  if (operation.kind == Kind::read && operation.outcome == Outcome::ok) {
    nlohmann::json leases = nlohmann::json::array();
    for (const ReadLease& lease : operation.leases) {
      leases.push_back({{"id", lease.id},
                        {"slot", lease.slot},
                        {"issuedAt", lease.issuedAt},
                        {"expiresAt", lease.expiresAt}});
    }
    line["leases"] = leases;
  }
  // Identifiers are the clients' own texts: anything not UTF-8 is replaced, not thrown.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Recorder::Recorder() : begin_(std::chrono::steady_clock::now()) {}

Millis Recorder::now() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now() - begin_)
      .count();
}

void Recorder::add(Operation operation) {
  const std::lock_guard<std::mutex> lock(mutex_);
  operations_.push_back(std::move(operation));
}

std::vector<Operation> Recorder::operations() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return operations_;
}

// Sorts a copy taken under the lock, so client threads may keep adding meanwhile. The stable sort
// keeps operations with equal starts in the order they were added. The file is overwritten, and
// the result is the stream's state after the last write: false when the file could not be opened
// or a write failed.
bool Recorder::writeJsonLines(const std::string& path) const {
  std::vector<Operation> all = operations();
  std::stable_sort(all.begin(), all.end(),
                   [](const Operation& a, const Operation& b) { return a.start < b.start; });
  std::ofstream out(path, std::ios::trunc);
  for (const Operation& operation : all) out << jsonLine(operation) << '\n';
  return static_cast<bool>(out);
}

}  // namespace rel::history
