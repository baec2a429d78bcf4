// The client library's behaviour as a table of plain data: what a server does with a
// request, and what the library must make of it. The Linux tests
// (behaviour_table_test.cpp) and a Windows program run under Wine
// (behaviour_table_main.cpp, linked to vornclient.dll) run the same table through
// <vorn/client.h>, so that the two transports (libcurl, Winsock) are held to the same
// outcomes and send the same request lines.
#pragma once

#include <string>
#include <vector>

#include "tools/client/vorn_client.h"

namespace vorn::client::testing {

// What is called. holdAndRelease: a LeaseHolder of the table's grant, whose renewal
// listener throws, kept until its first renewal has been counted, then destroyed; its
// return is the outcome.
enum class Call { probe, acquire, renew, returnToken, holdAndRelease };

// What stands at the address the call goes to.
enum class Standing {
  scripted,       // a server that answers with `reply` ("" closes without a byte)
  nothing,        // a port where nothing listens
  downThenServer, // a list of two: nothing at the first, the scripted server second
  notHttp,        // an address that is not a plain HTTP one: nothing may be sent
};

struct BehaviourCase {
  const char* name;
  Call call;
  Standing standing;
  const char* reply;        // the whole reply, bytes as sent
  Outcome expected;
  bool leftToExpire;        // returnToken and holdAndRelease only
  // How the request line the server read must begin ("" not checked); it must end in
  // " HTTP/1.0".
  const char* requestLine;
};

// A grant of token A1B2C3D4 (grant code for no date, server SRV00001), encoded as the
// server sends it: the body of the case "a grant", and the grant the renewals and
// returns send.
inline constexpr char grantForA1B2C3D4[] =
    "PlKhHbBaNoIgEoAeNbOnMdHhEiOkKfGaGoNmPoFiAgNgPbKfEdEbIfNgApGmLkIbFpBoLdIoMjAeFoIhNeBhGn"
    "KdOjDkHhLcInMi";

inline const BehaviourCase behaviourCases[] = {
    {"probe acknowledged", Call::probe, Standing::scripted,
     "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nOK", Outcome::ok, false,
     "GET /vorn/probe HTTP/1.0"},
    {"probe answered otherwise", Call::probe, Standing::scripted,
     "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nYES", Outcome::notUnderstood, false, ""},
    {"a status other than 200", Call::probe, Standing::scripted,
     "HTTP/1.0 404 Not Found\r\nContent-Length: 2\r\n\r\nOK", Outcome::notUnderstood, false,
     ""},
    {"a reply that is not HTTP", Call::probe, Standing::scripted, "OK\r\n",
     Outcome::notUnderstood, false, ""},
    {"a body shorter than its length", Call::probe, Standing::scripted,
     "HTTP/1.0 200 OK\r\nContent-Length: 20\r\n\r\nOK", Outcome::notUnderstood, false, ""},
    {"a connection closed without a reply", Call::probe, Standing::scripted, "",
     Outcome::noReply, false, ""},
    {"nothing listens", Call::probe, Standing::nothing, "", Outcome::unreachable, false, ""},
    {"not an HTTP address", Call::probe, Standing::notHttp, "", Outcome::badRequest, false, ""},
    {"the next server of a list answers", Call::probe, Standing::downThenServer,
     "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nOK", Outcome::ok, false, ""},
    {"a grant", Call::acquire, Standing::scripted,
     "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n"
     "PlKhHbBaNoIgEoAeNbOnMdHhEiOkKfGaGoNmPoFiAgNgPbKfEdEbIfNgApGmLkIbFpBoLdIoMjAeFoIhNeBhGn"
     "KdOjDkHhLcInMi",
     Outcome::ok, false,
     "GRANT /vorn/token?2&token=A1B2C3D4&login=ann%20b&computer=PC7&version=7.1 HTTP/1.0"},
    {"no token free", Call::acquire, Standing::scripted,
     "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\nNOTOKEN", Outcome::noTokenFree, false, ""},
    {"another application version required", Call::acquire, Standing::scripted,
     "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\nREFUSED", Outcome::refused, false, ""},
    {"a body that is no grant", Call::acquire, Standing::scripted,
     "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nAbCd", Outcome::notUnderstood, false, ""},
    {"a grant closed without a reply", Call::acquire, Standing::scripted, "", Outcome::noReply,
     false, ""},
    {"a renewal acknowledged", Call::renew, Standing::scripted,
     "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nOK", Outcome::ok, false,
     "RENEW /vorn/token?2&"},
    {"a renewal closed without a reply", Call::renew, Standing::scripted, "", Outcome::noReply,
     false, ""},
    {"a return acknowledged", Call::returnToken, Standing::scripted,
     "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nOK", Outcome::ok, false,
     "RETURN /vorn/token?2&"},
    {"a return an older server drops", Call::returnToken, Standing::scripted, "", Outcome::ok,
     true, ""},
    {"a return nobody takes", Call::returnToken, Standing::nothing, "", Outcome::unreachable,
     false, ""},
    {"a holder renews at once, and returns its token as it goes", Call::holdAndRelease,
     Standing::scripted, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nOK", Outcome::ok, false,
     "RETURN /vorn/token?2&"},
    {"a holder whose server drops its requests leaves the token to expire",
     Call::holdAndRelease, Standing::scripted, "", Outcome::ok, true, "RETURN /vorn/token?2&"},
};

// Runs every case; returns one line for each that failed, what it got against what
// it should.
std::vector<std::string> failedBehaviourCases();

}  // namespace vorn::client::testing
