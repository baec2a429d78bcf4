#include "tools/vornctl/record_changes.h"

#include "state/data.h"
#include "tokens/token_table.h"
#include "tools/vornctl/command_line.h"

namespace vornctl {

std::size_t applyChange(Data& data, vorn::TokenTable& table, const Command& command) {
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
      return table.release(command.text);
    case Action::help:
    case Action::show:
    case Action::protocol:
      return 0;
  }
  return 0;
}

}  // namespace vornctl
