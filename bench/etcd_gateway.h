// The benchmark's own line to one etcd member, through its v3 JSON gateway on the client
// port: the few reads and writes that set a pool up and check it afterwards, and the
// member's /metrics counters. Independent of the server's etcd client, so that the
// figures do not depend on the code they measure. Each call is one HTTP/1.0 exchange
// on a connection of its own; a failed call throws std::runtime_error with etcd's answer.
// Used from one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// The value of the line "NAME VALUE" of the Prometheus text that
// http://127.0.0.1:port/metrics answers (etcd's, or a VORN server's scrape listener),
// or -1 when there is no such line. Throws when nothing answers.
double scrapedValue(int port, const std::string& name);

class EtcdGateway {
 public:
  explicit EtcdGateway(int clientPort) : port_(clientPort) {}

  // Waits until the member answers (its first start takes a moment); false if it does
  // not within `seconds`.
  bool waitUntilAnswering(double seconds) const;
  // The member's current revision.
  std::int64_t revision() const;
  std::optional<std::string> value(const std::string& key) const;
  // Reads every key beginning with `prefix` and drops the answer (a whole-pool read, as
  // a reference for the member's byte counters).
  void readPrefix(const std::string& prefix) const;
  // Writes the pairs in transactions of at most `perTransaction` puts (etcd refuses more
  // than 128 operations in one by default).
  void putAll(const std::vector<std::pair<std::string, std::string>>& pairs,
              std::size_t perTransaction = 100) const;
  // The value of one counter of the member's /metrics, or -1 when it is absent.
  double metric(const std::string& name) const { return scrapedValue(port_, name); }

 private:
  std::string post(const std::string& path, const std::string& json) const;

  int port_;
};

}  // namespace bench
