// etcd's JSON gateway as the history test speaks to it, with no code of the server in
// between: a linearizable read of every key under a prefix, and which member leads.
// One new connection per request; every wait bounded. Any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rel::history {

// The port of an endpoint "http://127.0.0.1:PORT".
int portOfEndpoint(const std::string& endpoint);

// Every key under `prefix` with its value, read from the member on `port` without
// "serializable", so that the member answers only what its quorum agrees on at one
// moment; nothing when the member gave no such answer within `timeoutMs`.
std::optional<std::vector<std::pair<std::string, std::string>>> readKeys(
    int port, const std::string& prefix, int timeoutMs);

// The index in `ports` of the member that says it leads; -1 when none does.
int leadingMember(const std::vector<int>& ports);

}  // namespace rel::history
