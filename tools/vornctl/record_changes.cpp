/*
 * Applies one offline command to the stored state: set changes a setting, release drops leases
 * from the token table, and every other action changes nothing here. Nothing is saved, so the
 * caller decides when the changed state reaches disk.
 */
#include "tools/vornctl/record_changes.h"

#include "admin/setting_change.h"
#include "state/data.h"
#include "tokens/token_table.h"
#include "tools/vornctl/command_line.h"

namespace vornctl {

std::size_t applyChange(Data& data, vorn::TokenTable& table, const Command& command) {
  switch (command.action) {
    case Action::set:
      // A shared pool takes its own settings in etcd, as a running server would.
      if (table.sharedPool() != nullptr && !vorn::appliesAtNextStart(command.change.setting)) {
        table.changeSettings([&command](Data& settings) { vorn::applySetting(settings, command.change); });
      } else {
        vorn::applySetting(data, command.change);
      }
      return 0;
    case Action::release:
      // The count returned is what table.release reports for this token identifier.
      return table.release(command.tokenId);
    case Action::help:
    case Action::show:
    case Action::status:
    case Action::metrics:
    case Action::protocol:
    case Action::report:
    case Action::migrate:
    case Action::policyCheck:
    case Action::policyLoad:
    case Action::policyShow:
    case Action::uninstall:
    case Action::adminUser:
      return 0;
  }
  // Reached only with a value outside the listed actions.
  return 0;
}

}  // namespace vornctl
