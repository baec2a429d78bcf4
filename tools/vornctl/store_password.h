// etcd's password for `vornctl set store`: read from the file the administrator names or
// from standard input (never from the command line, where other users' `ps` would see
// it), and kept in the state directory's password record, which only the server's user
// may read. Threads: vornctl's main thread only (it reads standard input).
#pragma once

#include <ostream>
#include <string>

#include "cluster/store_choice.h"

namespace vornctl {

// Reads the password from `source`, without the line end that ends its file or its
// input. False with a reason when it cannot be read or is empty.
bool readEtcdPassword(const vorn::cluster::PasswordSource& source, std::string& password,
                      std::string& error);

// Replaces the stored password with the one `source` gives, or removes it when `source`
// gives none (a store without etcd's user keeps no password). False, with the reason
// written to `err`, when it cannot be read or stored.
bool storeEtcdPassword(const vorn::cluster::PasswordSource& source, std::ostream& err);

}  // namespace vornctl
