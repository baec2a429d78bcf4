// The token table: the leases of the pool, in table order, and the operations that
// change them (the grant, which lends a token, the renewal, which keeps a lent token
// alive, the purge of run-out leases and the operator's release), each followed by a
// save of the whole state. The table is the only record of which tokens are out: the
// free tokens are the pool size minus the leases.
//
// The table keeps what the stored state may hold: several leases of one identifier
// (read from an older record), and more leases than the pool has tokens (after the
// operator shrank the pool); a grant then removes the identifier's leases and is
// refused while the pool stays full.
//
// Threads: every public operation may be called from any thread. Each takes the
// table's mutex once, from its first read of the table to the save that follows its
// change, so operations never overlap; none may be called while the caller is inside
// a `read` callback of the same table.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "state/lease_list.h"
#include "state/token_lease.h"

class Data;

namespace vorn {

class TokenTable {
 public:
  // A table that starts with `stored`, in table order: the leases of the stored state
  // (Data::takeLoadedLeases). `data` is not owned and must outlive the table; its pool
  // size and store are used while the table is in use.
  TokenTable(Data& data, LeaseList stored);

  TokenTable(const TokenTable&) = delete;
  TokenTable& operator=(const TokenTable&) = delete;

  // Grants a token to `lease`, replacing every earlier lease of its identifier.
  // Returns true with the encoded grant text in `grant`, or false (pool full) with
  // `grant` empty. Saves the state after every change, the removal of the earlier
  // leases of a refused client included.
  bool acquireToken(const TokenLease& lease, std::string& grant) EXCLUDES(mutex_);

  // Extends the lease that the encoded renewal text names to 900 seconds from now and
  // saves. Returns true when a lease was extended. Throws std::invalid_argument or
  // std::out_of_range when the grant time field holds no number or one out of range;
  // the table then holds what the purge left.
  bool renewLease(const std::string& encodedRenewal) EXCLUDES(mutex_);

  // Removes every run-out lease. Returns the number of leases left. Never saves.
  int purgeExpired() EXCLUDES(mutex_);

  // Removes every lease of `tokenIdText` (cut as identifiers are when a lease is made).
  // Returns the number removed. Never saves: the caller saves once it has made all of
  // its changes.
  std::size_t release(const std::string& tokenIdText) EXCLUDES(mutex_);

  // Writes the whole state: the settings of `data` and the leases. Returns false when
  // it could not be written or flushed.
  bool saveState() EXCLUDES(mutex_);

  // Calls `reader` with the leases in table order while the table is held still,
  // after a purge when `purgeFirst` is set. The reader must not call back into the
  // table.
  void read(bool purgeFirst, const std::function<void(const LeaseList&)>& reader)
      EXCLUDES(mutex_);

  // The server's own 8-character identifier, the same across restarts of one
  // installation (formed from the host name and the record's name).
  const std::string& serverIdentifier() const { return serverId_; }

 private:
  int purgeLocked() REQUIRES(mutex_);
  bool saveLocked() REQUIRES(mutex_);

  Data& data_;
  const std::string serverId_;

  platform::Mutex mutex_;
  // State below is protected by mutex_.
  LeaseList leases_ GUARDED_BY(mutex_);
};

}  // namespace vorn
