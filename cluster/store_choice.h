// Where a server keeps its pool: in its own state (the default, for a site with one
// machine) or in a pool shared in etcd with other servers. The choice is kept in the
// settings record as "store" ("local" or "etcd"), "store-endpoints" (the members'
// addresses, comma-separated), "store-pool" (the pool's name), and how to reach etcd:
// "store-ca", "store-cert", "store-key" (the TLS files' paths) and "store-user" (etcd's
// user), each empty when not used, and "store-password" ("set" when a password is
// stored). The password itself is never in the settings record, which `vornctl show`
// lists: it has a record of its own (RecordKind::storePassword, a file only the
// server's user may read).
//
// Threads: plain functions; sharedStoreChoiceOf reads the password's record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cluster/etcd_transport.h"
#include "state/settings_record.h"

class Data;

namespace vorn::cluster {

inline constexpr char storeSetting[] = "store";
inline constexpr char storeEndpointsSetting[] = "store-endpoints";
inline constexpr char storePoolSetting[] = "store-pool";
inline constexpr char storeCaSetting[] = "store-ca";
inline constexpr char storeCertSetting[] = "store-cert";
inline constexpr char storeKeySetting[] = "store-key";
inline constexpr char storeUserSetting[] = "store-user";
inline constexpr char storePasswordSetting[] = "store-password";
// The value of store-password while a password is stored.
inline constexpr char storePasswordSetText[] = "set";

struct SharedStoreChoice {
  EtcdConnection connection;  // the password only from sharedStoreChoiceOf
  std::string poolName;
};

// The shared pool that `data`'s settings choose, with etcd's password read from its
// record, or nothing for the local state. A choice that cannot be read (a hand-edited
// record, a password that is named but cannot be read) sets `error`.
std::optional<SharedStoreChoice> sharedStoreChoiceOf(const Data& data, std::string& error);

// The shared pool that `data`'s settings name, whichever store they choose now (the
// local store keeps the etcd settings, so that migrate can copy the pool back). False
// with a reason when they name none, or it cannot be read.
bool namedSharedPoolOf(const Data& data, SharedStoreChoice& choice, std::string& error);

// Where `vornctl set store` takes etcd's password from.
struct PasswordSource {
  std::string file;    // a file that holds it (one trailing line end is not part of it)
  bool input = false;  // standard input
  bool given() const { return input || !file.empty(); }
};

// Reads the words after "set store": "local", or
//   etcd URLS --pool NAME [--ca FILE] [--cert FILE --key FILE]
//        [--user NAME (--password-file FILE | --password-stdin)]
// with full paths for the files. Returns false with a reason when they are not such
// words; sets `choice` for etcd (without the password) and `password` to where the
// password comes from.
bool parseStoreWords(const std::vector<std::string>& words,
                     std::optional<SharedStoreChoice>& choice, PasswordSource& password,
                     std::string& error);

// The store value as vornctl passes it on (to a running server's channel, or to the
// record): the words joined by line ends, so that a path may hold blanks. A value
// without line ends is split at blanks ("local" as typed). parseStoreValue reads it as
// parseStoreWords reads the words.
std::string storeValueOf(const std::vector<std::string>& words);
bool parseStoreValue(const std::string& value, std::optional<SharedStoreChoice>& choice,
                     PasswordSource& password, std::string& error);

}  // namespace vorn::cluster
