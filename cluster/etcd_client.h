// A client of an etcd cluster (v3 API) through its JSON gateway over HTTP: reads of a
// key range, a change guarded by one key's revision, and a watch of a key range. It
// knows every member's address and moves to the next when one does not answer, so a
// cluster that keeps its quorum keeps answering while any member is down.
//
// Every failure to get an answer (no member reachable, the cluster without a leader or
// without quorum, an answer that is not etcd's) throws StoreUnreachable; nothing else
// throws. A guarded change whose answer was lost may have been made; the guard makes
// trying it again safe, as a second attempt then finds the revision moved on.
//
// Threads: every call may be made from any thread at the same time; each uses its own
// connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vorn::cluster {

class StoreUnreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct KeyValue {
  std::string key;
  std::string value;
  std::int64_t modRevision = 0;  // the store revision of the key's last change
};

struct WatchEvent {
  bool deleted = false;
  KeyValue kv;  // a deleted key has no value; its modRevision is that of the deletion
};

// The addresses of a cluster's members, written "http://HOST:PORT" and separated by
// commas. Returns false with a reason when any is not such an address.
bool parseEndpoints(const std::string& text, std::vector<std::string>& endpoints,
                    std::string& error);

class EtcdClient {
 public:
  // `endpoints`: "http://HOST:PORT" of each member. `timeout`: how long one member may
  // take to answer one request.
  EtcdClient(std::vector<std::string> endpoints, std::chrono::milliseconds timeout);

  // Every key that begins with `prefix`, in key order, read with the cluster's consent
  // (a member cut off from the quorum cannot answer). `revision` gets the store's
  // revision at the read.
  std::vector<KeyValue> range(const std::string& prefix, std::int64_t& revision) const;

  struct GuardedResult {
    bool succeeded = false;
    std::int64_t revision = 0;        // the store's revision after the change, or at the refusal
    std::vector<KeyValue> current;    // on refusal: every key of the prefix, as it is now
  };
  // Puts `puts` and deletes `deletes`, all at once, when the key `guard` was last
  // changed at revision `expected` (0: it does not exist); otherwise changes nothing
  // and reads every key beginning with `prefix`, in the same step.
  GuardedResult guardedChange(const std::string& guard, std::int64_t expected,
                              const std::vector<std::pair<std::string, std::string>>& puts,
                              const std::vector<std::string>& deletes,
                              const std::string& prefix) const;

  // Watches the keys beginning with `prefix` from store revision `fromRevision` on, and
  // calls `onEvents` with the events of each revision in order. Returns once `stop` is
  // set (within about a second); throws StoreUnreachable when the watch cannot be made
  // or breaks off, or when the revision is no longer kept (compacted).
  void watch(const std::string& prefix, std::int64_t fromRevision,
             const std::function<void(const std::vector<WatchEvent>&)>& onEvents,
             const std::atomic<bool>& stop) const;

  const std::vector<std::string>& endpoints() const { return endpoints_; }

 private:
  // POSTs `body` to `path` at each member in turn, from the last that answered, and
  // returns the first answer etcd gave with HTTP status 200.
  std::string post(const std::string& path, const std::string& body) const;

  std::vector<std::string> endpoints_;
  std::chrono::milliseconds timeout_;
  mutable std::atomic<std::size_t> preferred_{0};
};

}  // namespace vorn::cluster
