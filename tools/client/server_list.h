// The servers that Server::url names, and which of them a request goes to first. The
// url holds one address or several, separated by commas: the servers of one pool, any
// of which serves any request. Requests of one list start at the server that last
// answered one of them in this process, so that a client stays with a server that
// answers instead of knocking at a stopped one first each time.
// Thread-safe: that memory is shared by every request of the process, under a lock of
// its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vorn::client {

// The addresses that `urls` lists, in order, each as a request extends it (without a
// trailing "/"); blanks around an address are ignored. Returns false with the reason in
// `why` when one of them, an empty one included, is not a plain HTTP address
// "http://HOST[:PORT]".
bool serverAddresses(const std::string& urls, std::vector<std::string>& addresses,
                     std::string& why);

// The position in the list `urls`, of `count` addresses, where a request starts: that
// of the server that answered last, or 0 while none has.
std::size_t firstServerToTry(const std::string& urls, std::size_t count);

// Notes that the server at `position` of the list `urls` answered.
void noteServerAnswered(const std::string& urls, std::size_t position);

}  // namespace vorn::client
