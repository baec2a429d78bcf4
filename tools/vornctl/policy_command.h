// `vornctl policy check FILE` and `policy load FILE`: a seat policy's file read, parsed
// and checked against the pool in force, with every fault printed as
// `FILE:LINE:COLUMN: message` on standard error, or a one-line summary on standard
// output when there is none. The file is read before the pool is looked up, so that a
// file that cannot be read is reported without asking the server or the record
// anything. A load then stores the text (a stopped server) or sends it to the running
// server, which checks it again against its own pool before it applies it.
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

  // Prints `faults` of the file read as report() does.
  void printFaults(const std::vector<vorn::policy::PolicyError>& faults, std::ostream& err) const;
  // The summary line of the policy read, for a pool of `poolSize` tokens.
  std::string summary(std::int32_t poolSize) const;

  const std::string& text() const { return text_; }
  const vorn::policy::ParsedPolicy& parsed() const { return parsed_; }

 private:
  std::string path_;
  std::string text_;
  vorn::policy::ParsedPolicy parsed_;
};

}  // namespace vornctl
