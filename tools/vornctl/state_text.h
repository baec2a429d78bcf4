// What `vornctl show` prints. The view is one JSON object, {"server": ..., "state": ...}:
// "state" as admin/state_view.h describes it, "server" either what a running server
// says of itself (admin/admin_requests.h) or, when none runs, where the record is and
// how its loading went (recordView). Either way "server" holds "recordDamage" when the
// record read at the start was damaged, and a running server "damagedRecordCopy", where
// it kept the damaged bytes. --json prints the object; the text form shows one
// fact per line as "Label: value". Texts that came from clients are shown byte for
// byte, except control characters, which appear as \xNN so that no client can forge
// lines or drive the operator's terminal.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "state/lease_list.h"

class Data;

namespace vornctl {

// The view of a stored record, read while no server runs.
nlohmann::json recordView(const Data& data, const vorn::LeaseList& leases);

// Writes the text form of `view`.
void writeStateText(std::ostream& out, const nlohmann::json& view);

// The one-line status of a running server, from its answer to "status".
std::string statusLine(const nlohmann::json& status);

}  // namespace vornctl
