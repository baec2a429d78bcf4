// The history of one run of the shared pool's history test: every operation a client,
// a reader of etcd, the operator or the fault schedule made, with its start and end on
// the steady clock (milliseconds since the run began) and what came of it, as the
// checker (history_checker.h) reads it and as the run keeps it (JSON lines).
// The recorder may be added to from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace rel::history {

// Milliseconds of the steady clock since the run began.
using Millis = std::int64_t;

enum class Kind {
  grant,        // a client asks a server for a token
  renew,        // a client renews its lease at a server
  returnToken,  // a client hands its token back
  read,         // a linearizable read of the pool's keys in etcd
  size,         // the operator sets the pool's size (vornctl set pool)
  fault,        // a fault the schedule made, for the reader of the history
};

enum class Outcome {
  ok,        // a grant text, an OK, a read's keys, vornctl's success
  refused,   // NOTOKEN or REFUSED, a read or vornctl refused
  noAnswer,  // no whole reply in time: the operation may or may not have happened
};

// One lease as a read of the pool found it.
struct ReadLease {
  std::string id;             // the token identifier
  long slot = -1;             // the slot it holds, -1 for none
  std::int64_t issuedAt = 0;  // from the lease's text; 0 when it has none
  std::int64_t expiresAt = 0;
};

struct Operation {
  Kind kind = Kind::fault;
  std::string process;  // who: "client3", "reader0", "operator", "faults"
  int target = -1;      // the server (grant, renewal, return) or member (read) asked
  std::string id;       // the token identifier of a grant, renewal or return
  Millis start = 0, end = 0;
  Outcome outcome = Outcome::noAnswer;
  std::int64_t issuedAt = 0;  // the grant time a grant got, or a renewal or return names
  long size = -1;             // the size set, or the size a read found in the settings
  std::vector<ReadLease> leases;  // what a read found
  std::string note;               // a fault's description
};

std::string kindName(Kind kind);
std::string outcomeName(Outcome outcome);

// One operation as one line of JSON (without the line end).
std::string jsonLine(const Operation& operation);

class Recorder {
 public:
  Recorder();
  // The steady clock now, in milliseconds since the recorder was made.
  Millis now() const;
  void add(Operation operation);
  std::vector<Operation> operations() const;
  // Writes every operation, one JSON line each, in the order of their starts.
  bool writeJsonLines(const std::string& path) const;

 private:
  const std::chrono::steady_clock::time_point begin_;
  mutable std::mutex mutex_;
  std::vector<Operation> operations_;
};

}  // namespace rel::history
