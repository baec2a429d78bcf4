#include "tools/vornctl/run.h"

#include "app/fixed_texts.h"
#include "app/instance.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "state/profile.h"
#include "tools/vornctl/command_line.h"
#include "tools/vornctl/date_text.h"
#include "tools/vornctl/protocol_json.h"
#include "tools/vornctl/record_changes.h"
#include "tools/vornctl/record_view.h"
#include "tools/vornctl/vornctl_texts.h"

namespace vornctl {
namespace {

// Whether Data found a record to load: the same rule as its loader, which ignores
// everything from a zero byte on.
bool recordExists(const std::string& storeName) {
  std::string bytes;
  return platform::readRecord(storeName, bytes) && bytes[0] != '\0';
}

void reportChange(std::ostream& out, const Data& data, const Command& command,
                  std::size_t released) {
  switch (command.action) {
    case Action::setPool:
      out << "Pool size set to " << command.poolSize << ".\n";
      if (data.leases.size() > static_cast<std::size_t>(command.poolSize)) {
        out << data.leases.size() << " leases are out now: they stay until they run out, "
            << "and no token is lent while " << command.poolSize << " or more are out.\n";
      }
      break;
    case Action::setDate:
      out << "Date value set to " << formatDate(command.dateValue) << " (" << command.dateValue
          << " seconds since 1970 UTC).\n";
      break;
    case Action::setAppVersion:
      if (command.text.empty()) {
        out << "Required application version cleared: every version gets tokens.\n";
      } else {
        out << "Required application version set to " << displayable(command.text) << ".\n";
      }
      break;
    case Action::release:
      out << "Released " << released << (released == 1 ? " lease" : " leases")
          << " of token identifier " << displayable(command.text) << ".\n";
      break;
    case Action::help:
    case Action::show:
    case Action::protocol:
      break;
  }
}

int change(Data& data, const Command& command, std::ostream& out, std::ostream& err) {
  const std::size_t released = applyChange(data, command);
  if (command.action == Action::release && released == 0) {
    err << "vornctl: no lease of token identifier " << displayable(command.text)
        << "; nothing changed.\n";
    return exitFailed;
  }
  if (!data.saveState()) {
    err << "vornctl: " << saveFailedText << "\n  " << platform::recordLocation(data.storeName)
        << '\n';
    return exitFailed;
  }
  reportChange(out, data, command, released);
  return exitDone;
}

}  // namespace

int runVornctl(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  const ParsedCommandLine parsed = parseCommandLine(arguments);
  if (!parsed.valid) {
    err << "vornctl: " << parsed.error << '\n' << usageHintText << '\n';
    return exitBadUsage;
  }
  const Command& command = parsed.command;
  if (command.action == Action::help) {
    out << helpText;
    return exitDone;
  }
  // A server rewrites its record after every change and would undo this one. Only a
  // server on this record's state counts (on POSIX, this state directory); claiming
  // the marker also keeps a server from starting on it until this change is saved.
  if (changesRecord(command.action) && isAlreadyRunning()) {
    err << "vornctl: " << serverRunningText << '\n';
    return exitFailed;
  }

  initProfile();
  if (command.action == Action::protocol) {
    out << protocolJson();
    return exitDone;
  }
  // Named and loaded exactly as the server does, so both see the same record.
  Data data(storeBaseName, "");
  if (command.action == Action::show) {
    writeRecordView(out, data, platform::recordLocation(data.storeName),
                    recordExists(data.storeName));
    return exitDone;
  }
  return change(data, command, out, err);
}

}  // namespace vornctl
