#include "tools/vornctl/record_changes.h"

#include <algorithm>

#include "state/data.h"
#include "tools/vornctl/command_line.h"

namespace vornctl {
namespace {

std::size_t releaseLeases(Data& data, const std::string& tokenIdText) {
  // The server keeps identifiers cut to their first bytes, and treats every text with
  // the same first bytes as the same identifier; the operator may type the one the
  // client uses.
  const std::string tokenId = tokenIdText.substr(0, maxTokenIdLength);
  const auto held = [&](const TokenLease& lease) { return lease.tokenId == tokenId; };
  const auto kept = std::remove_if(data.leases.begin(), data.leases.end(), held);
  const auto released = static_cast<std::size_t>(data.leases.end() - kept);
  data.leases.erase(kept, data.leases.end());
  return released;
}

}  // namespace

std::size_t applyChange(Data& data, const Command& command) {
  switch (command.action) {
    case Action::setPool:
      data.tokenCount = command.poolSize;
      return 0;
    case Action::setDate:
      data.dateValue = command.dateValue;
      return 0;
    case Action::setAppVersion:
      data.requiredAppVersion = command.text;
      return 0;
    case Action::release:
      return releaseLeases(data, command.text);
    case Action::help:
    case Action::show:
    case Action::protocol:
      return 0;
  }
  return 0;
}

}  // namespace vornctl
