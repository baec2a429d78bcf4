// The seat policy in force, kept as the text the administrator loaded, in its record
// beside the settings (platform/record_store.h, RecordKind::policy), so that it applies
// again at every start. Only a text that was checked when it was loaded is stored.
// Functions over a record store; threads as the store's.
#pragma once

#include <memory>
#include <string>

#include "policy/seat_rules.h"

namespace platform {
class RecordStore;
}

namespace vorn {

// The policy stored under `name`: its rules, or the empty policy when none is stored.
// Null, with `error` set, when the record cannot be read or its text is no longer a
// valid policy.
std::shared_ptr<const policy::SeatRules> readStoredPolicy(platform::RecordStore& store,
                                                          const std::string& name,
                                                          std::string& error);

// Stores `text` as the policy of `name`, durably. Returns false when it could not be
// (the store's lastError() says why); the record then holds the earlier policy.
bool storePolicy(platform::RecordStore& store, const std::string& name, const std::string& text);

}  // namespace vorn
