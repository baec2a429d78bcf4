// `vornctl report`: the usage report of the server on this computer, read from the
// usage log beside its journal (on POSIX the state directory, on Windows the folder of
// the journal), or from the usage logs the operator named with --log (those of the
// servers of one shared pool, merged), in the form the operator asked for. It reads
// files only: a running server is neither needed nor asked.
#pragma once

#include <ostream>

#include "tools/vornctl/report_options.h"

namespace vornctl {

// Writes the report to `out`, or the HTML form to its file and one line about it to
// `out`; failures go to `err`. Returns the exit status (tools/vornctl/run.h).
int runReport(const ReportOptions& options, std::ostream& out, std::ostream& err);

}  // namespace vornctl
