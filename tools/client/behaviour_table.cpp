// Runs the client's behaviour table through <vorn/client.h>, each case against a
// scripted server of its own.
#include "tools/client/behaviour_table.h"

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "tools/client/scripted_reply_server.h"

namespace vorn::client::testing {
namespace {

// Every case talks to the loopback address; only the port differs between scripted servers and the
// port with no listener.
std::string localAddress(int port) { return "http://127.0.0.1:" + std::to_string(port); }

Grant grantOfTheTable() {
  Grant grant;
  std::string why;
  // Decodes the table's fixed grant for token "A1B2C3D4"; the success flag and the reason in `why`
  // are not looked at, so the returned grant is whatever decodeGrant left in it.
  decodeGrant(grantForA1B2C3D4, "A1B2C3D4", 2, grant, why);
  return grant;
}

// What the call made of the case: its outcome and, for a return, whether the token was
// left to expire; the detail for the report.
struct Made {
  // Stays notUnderstood when holdAndRelease never sees its return listener called.
  Outcome outcome = Outcome::notUnderstood;
  bool leftToExpire = false;
  std::string detail;
  std::string problem;  // what else went otherwise than it must, "" when nothing
};

constexpr char listenerFailure[] = "the renewal listener failed";

// A holder until its first renewal has been counted, then its return.
Made holdAndRelease(const Server& server) {
  Made made;
  bool returned = false;
  LeaseHolder::Settings settings;
  // The renewal listener always throws, so the holder's stats count one listener failure with this
  // exact message; the loop below waits for that count.
  settings.onRenewal = [](const Result&) { throw std::runtime_error(listenerFailure); };
  settings.onReturn = [&](const ReturnResult& result) {
    returned = true;
    // The return listener overwrites the whole result, clearing any problem; problems are only
    // added after the holder is gone.
    made = {result.outcome, result.leftToExpire, result.detail, ""};
  };
  LeaseHolder::Stats stats;
  {
    LeaseHolder holder(server, grantOfTheTable(), settings);
    // Polls every 20 ms for up to 10 seconds; leaving the block destroys the holder, and the
    // return is expected from that, which `returned` checks below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      stats = holder.stats();
    } while (stats.listenerFailures == 0 && std::chrono::steady_clock::now() < deadline);
  }
  if (!returned) made.problem += " the return listener was not called;";
  // Exactly one renewal attempt and one listener failure are required; more attempts in the 20 ms
  // polling window also count as a problem.
  if (stats.attempts != 1 || stats.listenerFailures != 1 ||
      stats.lastListenerFailure != listenerFailure) {
    made.problem += " after the first renewal: " + std::to_string(stats.attempts) +
                    " attempts, " + std::to_string(stats.listenerFailures) +
                    " listener failures (\"" + stats.lastListenerFailure + "\");";
  }
  return made;
}

Made call(Call which, const Server& server) {
  Made made;
  switch (which) {
    case Call::probe: {
      const Result result = probe(server);
      made = {result.outcome, false, result.detail, ""};
      break;
    }
    case Call::acquire: {
      GrantRequest request;
      request.tokenId = "A1B2C3D4";
      request.login = "ann b";
      request.computer = "PC7";
      request.appVersion = "7.1";
      const AcquireResult result = acquire(server, request);
      made = {result.outcome, false, result.detail, ""};
      // An ok acquire that names another token is reported as not understood, so the case's
      // expected outcome catches it.
      if (result.outcome == Outcome::ok && result.grant.tokenId != "A1B2C3D4") {
        made.outcome = Outcome::notUnderstood;
        made.detail = "the grant names token " + result.grant.tokenId;
      }
      break;
    }
    case Call::renew: {
      const Result result = renew(server, grantOfTheTable());
      made = {result.outcome, false, result.detail, ""};
      break;
    }
    case Call::returnToken: {
      const ReturnResult result = returnToken(server, grantOfTheTable());
      made = {result.outcome, result.leftToExpire, result.detail, ""};
      break;
    }
    case Call::holdAndRelease:
      made = holdAndRelease(server);
      break;
  }
  return made;
}

bool endsWith(const std::string& text, const std::string& end) {
  // Comparing only when the text is long enough keeps the subtraction from wrapping below zero.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// "" when `test` went as the table says, else what went otherwise.
std::string runCase(const BehaviourCase& test) {
  std::unique_ptr<ScriptedReplyServer> scripted;
  Server server;
  // Bounds each call so a silent server fails the case within seconds instead of hanging the run.
  server.connectTimeout = std::chrono::milliseconds(3000);
  server.totalTimeout = std::chrono::milliseconds(5000);
  switch (test.standing) {
    case Standing::scripted:
      scripted = std::make_unique<ScriptedReplyServer>(test.reply);
      server.url = localAddress(scripted->port());
      break;
    case Standing::nothing:
      server.url = localAddress(portWithoutListener());
      break;
    case Standing::downThenServer:
      scripted = std::make_unique<ScriptedReplyServer>(test.reply);
      // Two addresses separated by a comma: the first has no listener, so the call must move on to
      // the scripted server to succeed.
      server.url = localAddress(portWithoutListener()) + "," + localAddress(scripted->port());
      break;
    case Standing::notHttp:
      // A scheme other than http, with no server behind it.
      server.url = "ftp://127.0.0.1:21";
      break;
  }
  const Made made = call(test.call, server);
  std::string failure;
  if (made.outcome != test.expected) {
    failure += std::string(" outcome \"") + describe(made.outcome) + "\" (" + made.detail +
               "), not \"" + describe(test.expected) + "\";";
  }
  if (made.leftToExpire != test.leftToExpire) {
    failure += made.leftToExpire ? " left to expire;" : " not left to expire;";
  }
  failure += made.problem;
  // Without a scripted server there is no request line, so a case that names one fails with an
  // empty line.
  const std::string line = scripted ? scripted->lastRequestLine() : "";
  const std::string begins = test.requestLine;
  // An empty requestLine skips the check; otherwise the line must begin with it and end with "
  // HTTP/1.0".
  if (!begins.empty() &&
      (line.compare(0, begins.size(), begins) != 0 || !endsWith(line, " HTTP/1.0"))) {
    failure += " request line \"" + line + "\", not \"" + begins + "... HTTP/1.0\";";
  }
  return failure;
}

}  // namespace

std::vector<std::string> failedBehaviourCases() {
  std::vector<std::string> failures;
  for (const BehaviourCase& test : behaviourCases) {
    std::string failure;
    try {
      failure = runCase(test);
    } catch (const std::exception& thrown) {
      // A thrown exception becomes that case's failure, with the same leading space as the
      // messages runCase builds.
      failure = std::string(" ") + thrown.what();
    }
    // Cases that went as the table says leave nothing; each failure reads "name: what went
    // otherwise".
    if (!failure.empty()) failures.push_back(std::string(test.name) + ":" + failure);
  }
  return failures;
}

}  // namespace vorn::client::testing
