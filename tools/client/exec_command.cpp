// exec: a token held for as long as a command runs, and handed back when it ends.
#include <iostream>
#include <string>

#include "tools/client/child_process.h"
#include "tools/client/client_commands.h"
#include "tools/client/command_report.h"
#include "tools/client/exit_codes.h"
#include "tools/client/terminal.h"
#include "tools/client/token_wait.h"

namespace vorn::client {
namespace {

// Says on standard error when a renewal could not be sent; the holder tries again at
// its next turn.
void reportRenewal(const Result& result) {
  if (result.outcome == Outcome::ok) return;
  std::string line = std::string("vorn-client: lease renewal failed: ") + describe(result.outcome);
  if (!result.detail.empty()) line += " (" + result.detail + ")";
  std::cerr << line + "\n" << std::flush;
}

// Says on standard error when the token could not be handed back. A server too old to
// take it back is no failure: the lease runs out as it always did.
void reportReturn(const ReturnResult& result) {
  if (result.outcome == Outcome::ok) return;
  std::string line = std::string("vorn-client: the token could not be returned: ") +
                     describe(result.outcome);
  if (!result.detail.empty()) line += " (" + result.detail + ")";
  std::cerr << line + "; it returns to the pool when its lease runs out\n" << std::flush;
}

}  // namespace

int runExec(const Invocation& invocation) {
  const AcquireResult acquired = acquireWaiting(invocation.server, invocation.request,
                                                invocation.waitSeconds, std::cerr,
                                                standardErrorIsTerminal());
  if (acquired.outcome != Outcome::ok) return reportFailure(acquired.outcome, acquired.detail);

  // The first renewal goes out before the command starts: a grant is lent for two
  // hours, a renewed lease for 900 seconds. From here on, the token comes back at most
  // 900 seconds after the last renewal, however vorn-client ends (killed, or unable to
  // reach the server for the return). It is sent from this thread, and the holder's
  // renewals start after the command does, so the command inherits no connection.
  const Result firstRenewal = renew(invocation.server, acquired.grant);
  reportRenewal(firstRenewal);
  ChildProcess child;
  std::string error;
  int failureExit = exitCannotExecute;
  if (!child.start(invocation.commandLine, true, error, failureExit)) {
    std::cerr << "vorn-client: cannot run " << invocation.commandLine[0] << ": " << error
              << std::endl;
    reportReturn(returnToken(invocation.server, acquired.grant));
    return failureExit;
  }
  LeaseHolder::Settings settings;
  settings.renewEvery = invocation.renewEvery;
  // A first renewal that failed is tried again at once.
  settings.renewAtOnce = firstRenewal.outcome != Outcome::ok;
  settings.onRenewal = reportRenewal;
  settings.onReturn = reportReturn;
  // Destroyed once the command has ended, however it ended: the holder then hands the
  // token back.
  const LeaseHolder holder(invocation.server, acquired.grant, settings);
  return child.wait();
}

}  // namespace vorn::client
