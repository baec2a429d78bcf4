// `vornctl policy check FILE`: a seat policy's file read, parsed and checked against
// the pool in force, with every fault printed as `FILE:LINE:COLUMN: message` on
// standard error, or a one-line summary on standard output when there is none. The
// file is read before the pool is looked up, so that a file that cannot be read is
// reported without asking the server or the record anything.
// One object per command.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "policy/policy_parser.h"

namespace vornctl {

class PolicyFileCheck {
 public:
  // Reads and parses the file at `path`. Returns false, after saying why on `err`, when
  // it cannot be read.
  bool read(const std::string& path, std::ostream& err);

  // Reports the faults of the file read, those of its text and those against a pool of
  // `poolSize` tokens, or its summary. Returns vornctl's exit status: done when the
  // policy has no fault, failed when it has.
  int report(std::int32_t poolSize, std::ostream& out, std::ostream& err) const;

 private:
  std::string path_;
  vorn::policy::ParsedPolicy parsed_;
};

}  // namespace vornctl
