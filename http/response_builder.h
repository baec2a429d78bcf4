// The answer to a client's request: runs the token operation the request asks for and
// returns the text that goes back. Thread-safe: the request threads call it at the same
// time; the token table keeps its operations apart, and the settings are only read.
#pragma once

#include <string>

#include "http/token_request.h"

class Data;

namespace vorn {
class TokenTable;
}

// Fixed replies to clients; none may be empty.
inline constexpr char ackText[] = "OK";
inline constexpr char refusalText[] = "REFUSED";
inline constexpr char noTokenText[] = "NOTOKEN";

// Returns the reply body: the status page, the acknowledgement of a renewal, return or
// probe, the encoded grant, the refusal of an application version that is not the
// required one, or the no-token text when the pool is empty. Returns "" when the
// request gets no reply at all (unrecognised path, unsupported method or version,
// unknown kind, or a status page that found no turn: one is made at a time, and a
// request waits up to 5 seconds for its turn). Exceptions of the renewal and the
// return (a damaged grant time) pass to the caller.
std::string buildResponse(const vorn::TokenRequest& request, const Data& data,
                          vorn::TokenTable& table);
