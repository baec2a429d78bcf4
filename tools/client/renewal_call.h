// The renewal request with a way to abandon it, for the lease holder, which must be able
// to stop at once while a renewal is under way. Thread-safe.
#pragma once

#include <atomic>

#include "tools/client/vorn_client.h"

namespace vorn::client {

// renew(), abandoned soon after `cancel` becomes true; `cancelled` then tells so.
Result sendRenewal(const Server& server, const Grant& grant, const std::atomic<bool>* cancel,
                   bool& cancelled);

}  // namespace vorn::client
