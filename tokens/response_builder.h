// The answer to a client's request: runs the token operation the request asks for and
// returns the text that goes back. Thread-safe: the request threads call it at the same
// time; whatever touches the token table holds data.lock.
#pragma once

#include <string>

#include "http/token_request.h"

class Data;

// Returns the reply body: the status page, the acknowledgement of a renewal or probe,
// the encoded grant, the refusal of an application version that is not the required
// one, or the no-token text when the pool is empty. Returns "" when the request gets
// no reply at all (unrecognised path, unsupported method or version, unknown kind).
// Exceptions of the renewal (a damaged grant time) pass to the caller.
std::string buildResponse(const TokenRequest& request, Data& data);
