// The pool a server serves, as its settings choose it: the leases of its own state, or
// its view of a pool shared in etcd with other servers. Owns the token table and, for a
// shared pool, the connection to etcd; both live as long as the run mode.
#pragma once

#include <memory>

#include "cluster/shared_pool.h"
#include "tokens/token_table.h"

class Data;

namespace vorn {

class ServedPool {
 public:
  // Takes the leases `data` loaded. For a shared pool, reads it from etcd; throws
  // cluster::StoreUnreachable when the choice cannot be read or etcd does not answer.
  explicit ServedPool(Data& data);

  TokenTable& table() { return *table_; }

 private:
  std::unique_ptr<cluster::SharedPool> shared_;
  std::unique_ptr<TokenTable> table_;  // destroyed first: it follows shared_
};

}  // namespace vorn
