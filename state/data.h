// The server's central state: the operator's settings (port, listening address), the
// pool size and token table, the values carried into leases, and the moment the state
// was created. One object per process, built by the run mode and living until it
// ends. The whole persisted state is one record, loaded at construction and rewritten
// after every change.
//
// Threads: before the web server starts only the run mode's thread uses the object.
// Afterwards the server's request threads run the token operations on it at the same
// time; each of them holds `lock` from its first read of the table to its last write,
// the record save included.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tokens/token_lease.h"

namespace vorn {
class web_server;
}

class Data {
 public:
  // Forms the record's name from `storeBaseText` (lower-cased, blanks as "_") and the
  // title label from `instanceLabelText` (lower-cased), then loads the record.
  Data(std::string storeBaseText, std::string instanceLabelText);
  virtual ~Data();

  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;

  // Reads the record into the members. Returns false when there was no readable
  // record; the members then keep their initial values.
  bool loadState();
  // Writes the record. Returns false when it could not be written; nothing in memory
  // changes either way.
  bool saveState();
  // Deletes the record. Returns true when it was deleted.
  bool deleteState();

  // Creates the web server on `port` and `listenAddress` and starts it in the
  // background. Returns the server, which the caller owns and deletes to stop it, or
  // null when it could not start (the reasons are in the shared log).
  std::unique_ptr<vorn::web_server> startServer();
  // The same without the report: throws dlib::socket_error when the server cannot
  // listen. For callers that report to a log of their own (the service).
  std::unique_ptr<vorn::web_server> launchServer();

  // The settings rules.
  static bool isPortAllowed(int port);
  static bool isListenAddressValid(const std::string& text);
  static bool isAddressInUse(int port, const std::string& address);

  // Removes every expired lease. Returns the number of leases left. Never saves.
  int purgeExpired();

  // Grants a token to `lease` (replacing earlier leases of its identifier). Returns
  // true with the encoded grant text in `grant`, or false (pool full) with `grant`
  // empty.
  bool acquireToken(const TokenLease& lease, std::string& grant);

  // Extends the lease that the encoded renewal text names. Returns true when a lease
  // was extended. Throws std::invalid_argument or std::out_of_range when the grant
  // time field holds no number or one out of range.
  bool renewLease(const std::string& encodedRenewal);

  // The server's own 8-character identifier, the same across restarts of one
  // installation (formed from the host name and the record's name).
  const std::string& serverIdentifier() const { return serverId_; }

  // Holds the token table still for operations that walk or change it. Recursive, so
  // that an operation holding it may call another that takes it too.
  std::recursive_mutex lock;

  std::string storeName;
  std::string instanceLabel;
  // The members below are guarded by `lock` once the web server runs.
  std::int32_t tokenCount = 0;
  std::int64_t dateValue = 0;
  std::vector<TokenLease> leases;
  std::int32_t port = -1;
  std::int64_t startTime = 0;
  std::string requiredAppVersion;
  std::string listenAddress;

 private:
  std::string recordText();
  std::string serverId_;
};
