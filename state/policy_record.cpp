#include "state/policy_record.h"

#include "policy/policy_parser.h"
#include "platform/record_store.h"

namespace vorn {

std::shared_ptr<const policy::SeatRules> readStoredPolicy(platform::RecordStore& store,
                                                          const std::string& name,
                                                          std::string& error) {
  std::string text;
  switch (store.read(name, platform::RecordKind::policy, text)) {
    case platform::ReadOutcome::found: break;
    case platform::ReadOutcome::absent: return std::make_shared<policy::SeatRules>(policy::Policy{}, "");
    case platform::ReadOutcome::unreadable:
      error = store.lastError();
      return nullptr;
  }
  policy::ParsedPolicy parsed = policy::parsePolicy(text);
  if (!parsed.errors.empty()) {
    const policy::PolicyError& first = parsed.errors.front();
    error = "line " + std::to_string(first.line) + ", column " + std::to_string(first.column) +
            ": " + first.message;
    return nullptr;
  }
  return std::make_shared<policy::SeatRules>(std::move(parsed.policy), std::move(text));
}

bool storePolicy(platform::RecordStore& store, const std::string& name, const std::string& text) {
  return store.write(name, platform::RecordKind::policy, text) &&
         store.flush(name, platform::RecordKind::policy);
}

}  // namespace vorn
