// The member addresses of an etcd cluster, as an administrator writes them; the same on
// every build, whether it can reach etcd or not.
#include <algorithm>

#include "cluster/etcd_transport.h"

namespace vorn::cluster {

bool parseEndpoints(const std::string& text, std::vector<std::string>& endpoints,
                    std::string& error) {
  endpoints.clear();
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string endpoint = text.substr(start, comma - start);
    const std::size_t hostStart = endpoint.find("://") + 3;
    const bool schemeKnown = endpoint.rfind("http://", 0) == 0 || endpoint.rfind("https://", 0) == 0;
    const std::size_t colon = endpoint.rfind(':');
    const bool shaped = schemeKnown && colon > hostStart && colon + 1 < endpoint.size() &&
                        endpoint.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
                        endpoint.find_first_of("/?#@ ", hostStart) == std::string::npos;
    if (!shaped) {
      error = "\"" + endpoint + "\" is not an etcd member address http://HOST:PORT or https://HOST:PORT";
      return false;
    }
    endpoints.push_back(endpoint);
    start = comma + 1;
  }
  return true;
}

}  // namespace vorn::cluster
