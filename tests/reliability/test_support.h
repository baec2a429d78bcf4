// What the reliability tests share besides the client: a state directory of their
// own, free ports, the figures each test reports (printed, and written to a file in the
// build folder that docs/reliability.md is filled from), a strict reader of the state
// record, and what /proc tells about a server process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "state/token_lease.h"

namespace rel {

// The name of the record the server program keeps ("VORN Token Server", lower-cased,
// blanks as "_").
inline constexpr char serverRecordName[] = "vorn_token_server";

// A fresh state directory under `parent`, named by STATE_DIRECTORY (in this process,
// and so in every program it starts) while the object lives, and removed afterwards.
class StateDirectory {
 public:
  explicit StateDirectory(const std::string& parent = "/tmp");
  ~StateDirectory();
  StateDirectory(const StateDirectory&) = delete;
  StateDirectory& operator=(const StateDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string recordPath(const std::string& name = serverRecordName) const;
  // The bytes of a file in the directory ("" when there is none).
  std::string fileBytes(const std::string& fileName) const;
  // Writes the record, and removes any journal of changes beside it, so that the record
  // alone is the state.
  void writeRecord(const std::string& bytes, const std::string& name = serverRecordName) const;
  // The leases a server started on this directory would hold: the record's, with the
  // journal of changes after it replayed.
  std::vector<vorn::TokenLease> leasesAfterRestart() const;

 private:
  std::string path_;
  std::optional<std::string> previous_;
};

// The record of a server with `tokenCount` tokens, date value `dateValue`, listening on
// 127.0.0.1:`port`, holding `leases`.
std::string recordText(int tokenCount, std::int64_t dateValue, int port,
                       const std::vector<vorn::TokenLease>& leases);

// The record as the documented format reads it, checked strictly: every field present
// and of its kind, the lease count matching the leases, nothing after the listening
// address. Lenient readers (the server's own) accept a cut record; this one does not.
struct StrictRecord {
  bool valid = false;
  std::string problem;  // why it is not valid
  std::int64_t tokenCount = 0, dateValue = 0, port = 0;
  std::vector<vorn::TokenLease> leases;
  std::string requiredAppVersion, listenAddress;
};
StrictRecord readRecordStrictly(const std::string& bytes);

// Raises this process's open-file limit to at least `wanted` (the hard limit too when
// it is lower: the tests run as root). Returns the soft limit now in force.
long raiseOwnFileLimit(long wanted);

// From /proc/<pid>: a "Name:  value" line of status (in kB for sizes), the count of
// open descriptors and of threads; -1 when it cannot be read.
long procStatusValue(pid_t pid, const std::string& key);
long openDescriptors(pid_t pid);
// What each open descriptor of `pid` refers to, one "fd -> target" line each, for a
// failure to name what stayed open.
std::string describeDescriptors(pid_t pid);
// The soft open-file limit in force in the process (/proc/<pid>/limits); -1 when it
// cannot be read, 0 for "unlimited".
long openFileLimit(pid_t pid);
// Whether some socket listens on 127.0.0.1:`port` or 0.0.0.0:`port` (/proc/net/tcp).
bool somethingListensOn(int port);

// Records one figure of the running test: printed at once, and written with the others
// to <build folder>/figures/<TestSuite>.<Test>.txt when the test ends.
void figure(const std::string& name, const std::string& value);
std::string fixed(double value, int decimals);

// The p-th percentile (0..100) of `values` (sorted in place); 0 for none.
double percentile(std::vector<double>& values, double p);

}  // namespace rel
