// vornctl migrate: moves the pool of a server's own state into the shared pool in etcd
// that its settings name, or copies a shared pool into the server's own state once its
// settings name the local store again. Either way the pool size, the date, the required
// application version and the leases that have not run out go across, and the side
// they go to accepts the renewals of the grants the other side made. The side they go
// to must hold no lease that has not run out, so that no token is ever counted twice.
//
// Into the pool, the leases leave the server's own record (the pool holds them now). Out
// of the pool they are copied: the pool keeps them for its other servers, so they
// should be stopped before this server serves them on its own.
#pragma once

#include <ostream>

class Data;

namespace vornctl {

// Runs the migration for the stored state `data`, whose server is stopped. Returns the
// program's exit status.
int migrate(Data& data, std::ostream& out, std::ostream& err);

}  // namespace vornctl
