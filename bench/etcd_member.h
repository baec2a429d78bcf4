// One etcd member of the benchmark's own on 127.0.0.1 (Debian's /usr/bin/etcd), at
// ports that were free a moment ago, its data and its output in a folder the caller
// gives. Killed and reaped when the object goes. Linux only, like the rest of the
// benchmarks; used from one thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace bench {

class EtcdMember {
 public:
  explicit EtcdMember(const std::string& folder);
  ~EtcdMember();
  EtcdMember(const EtcdMember&) = delete;
  EtcdMember& operator=(const EtcdMember&) = delete;

  // "http://127.0.0.1:PORT", its client URL (the JSON gateway and /metrics).
  const std::string& url() const { return url_; }
  int clientPort() const { return clientPort_; }

 private:
  pid_t pid_ = -1;
  int clientPort_ = 0;
  std::string url_;
};

// A port of 127.0.0.1 that was free a moment ago.
int freePort();

}  // namespace bench
