// Starting the web server on the stored settings: the port, and the listening address
// unless it is the one that means all interfaces. The run modes call it once, from
// their own thread.
#pragma once

#include <memory>

#include "http/web_server.h"

class Data;

inline constexpr char startFailedText[] = "The web server cannot be started.";
inline constexpr char startFailedTailText[] =
    "Check that the port is free and that the address belongs to this computer.";

namespace vorn {

class TokenTable;

// Creates the web server on `data`'s port and listening address and starts it in the
// background. Returns the server, which the caller owns and deletes to stop it, or
// null when it could not start; the reasons are then in the shared log. `data` and
// `table` must outlive the server.
std::unique_ptr<web_server> startServer(Data& data, TokenTable& table);

// The same without the report: throws dlib::socket_error when the server cannot
// listen. For callers that report to a log of their own (the service).
std::unique_ptr<web_server> launchServer(Data& data, TokenTable& table);

}  // namespace vorn
