// vornctl migrate: moves the pool of a server's own state into the shared pool in etcd
// that its settings name, or copies a shared pool into the server's own state once its
// settings name the local store again. Either way the pool size, the date, the required
// application version and the leases that have not run out go across, and the side
// they go to accepts the renewals of the grants the other side made. The side they go
// to must hold no lease that has not run out, so that no token is ever counted twice.
// A shared pool that the servers of the earlier version kept is first carried into the
// slot layout (cluster/pool_upgrade.h).
//
// The shared pool is fenced while it changes hands, so that none of its servers lends,
// renews or acknowledges anything of it meanwhile: into the pool, it is "migrating"
// until the last lease is copied, and only then do the leases leave the server's own
// record; out of the pool, it is "moved" before the copy and stays so, since its
// leases now live in the server's own state. The copy goes in transactions of a bounded
// size (cluster/pool_filling.h), so any number of leases moves; a move that breaks off
// leaves the pool fenced and is finished by running migrate again.
#pragma once

#include <ostream>

class Data;

namespace vornctl {

// Runs the migration for the stored state `data`, whose server is stopped. Returns the
// program's exit status.
int migrate(Data& data, std::ostream& out, std::ostream& err);

}  // namespace vornctl
