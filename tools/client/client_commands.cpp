// acquire, renew, release and probe: one request each.
#include "tools/client/client_commands.h"

#include <iostream>
#include <string>
#include <vector>

#include "tools/client/command_report.h"
#include "tools/client/exit_codes.h"
#include "tools/client/server_list.h"
#include "tools/client/terminal.h"
#include "tools/client/token_wait.h"

namespace vorn::client {
namespace {

// The grant that renew and release name with --grant, --token-id and --protocol, as
// acquire printed them. Says on standard error why not, when they name none.
bool grantOf(const Invocation& invocation, Grant& grant) {
  std::string why;
  if (decodeGrant(invocation.grantText, invocation.request.tokenId,
                  invocation.request.protocolVersion, grant, why)) {
    return true;
  }
  std::cerr << "vorn-client: --grant is not a grant: " << why << std::endl;
  return false;
}

}  // namespace

int runAcquire(const Invocation& invocation) {
  const AcquireResult result = acquireWaiting(invocation.server, invocation.request,
                                              invocation.waitSeconds, std::cerr,
                                              standardErrorIsTerminal());
  if (result.outcome != Outcome::ok) return reportFailure(result.outcome, result.detail);
  // The arguments of renew and release for this grant.
  const Grant& grant = result.grant;
  std::cout << "--protocol " << grant.protocolVersion << " --token-id " << grant.tokenId
            << " --grant " << grant.encoded << std::endl;
  return exitSuccess;
}

int runRenew(const Invocation& invocation) {
  Grant grant;
  if (!grantOf(invocation, grant)) return exitUsage;
  const Result result = renew(invocation.server, grant);
  if (result.outcome != Outcome::ok) return reportFailure(result.outcome, result.detail);
  std::cout << "renewal acknowledged" << std::endl;
  return exitSuccess;
}

int runRelease(const Invocation& invocation) {
  Grant grant;
  if (!grantOf(invocation, grant)) return exitUsage;
  const ReturnResult result = returnToken(invocation.server, grant);
  if (result.outcome != Outcome::ok) return reportFailure(result.outcome, result.detail);
  if (result.leftToExpire) {
    std::cout << "the server does not take tokens back; the token returns to the pool when "
                 "its lease runs out"
              << std::endl;
  } else {
    std::cout << "return acknowledged" << std::endl;
  }
  return exitSuccess;
}

int runProbe(const Invocation& invocation) {
  const Result result = probe(invocation.server);
  if (result.outcome != Outcome::ok) return reportFailure(result.outcome, result.detail);
  // Of several servers, the one that answered: requests start there now.
  std::vector<std::string> addresses;
  std::string why;
  serverAddresses(invocation.server.url, addresses, why);
  const std::size_t answered = firstServerToTry(invocation.server.url, addresses.size());
  std::cout << "the server at " << addresses[answered] << " answers" << std::endl;
  return exitSuccess;
}

}  // namespace vorn::client
