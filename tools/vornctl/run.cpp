#include "tools/vornctl/run.h"

#include "app/fixed_texts.h"
#include "app/instance.h"
#include "log/log.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "state/profile.h"
#include "tokens/token_table.h"
#include "tools/vornctl/command_line.h"
#include "tools/vornctl/date_text.h"
#include "tools/vornctl/protocol_json.h"
#include "tools/vornctl/record_changes.h"
#include "tools/vornctl/record_view.h"
#include "tools/vornctl/vornctl_texts.h"

namespace vornctl {
namespace {

void reportChange(std::ostream& out, const Command& command, std::size_t leasesOut,
                  std::size_t released) {
  switch (command.action) {
    case Action::setPool:
      out << "Pool size set to " << command.poolSize << ".\n";
      if (leasesOut > static_cast<std::size_t>(command.poolSize)) {
        out << leasesOut << " leases are out now: they stay until they run out, "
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

int change(Data& data, vorn::TokenTable& table, const Command& command, std::ostream& out,
           std::ostream& err) {
  const std::size_t released = applyChange(data, table, command);
  if (command.action == Action::release && released == 0) {
    err << "vornctl: no lease of token identifier " << displayable(command.text)
        << "; nothing changed.\n";
    return exitFailed;
  }
  if (!table.saveState()) {
    err << "vornctl: " << saveFailedText << "\n  "
        << data.store().location(data.storeName, platform::RecordKind::state) << '\n';
    return exitFailed;
  }
  std::size_t leasesOut = 0;
  table.read(false, [&](const vorn::LeaseList& leases) { leasesOut = leases.size(); });
  reportChange(out, command, leasesOut, released);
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

  vorn::initProfile();
  // vornctl says itself, on standard error, whether a change was saved; the server's
  // own log lines would only repeat it on standard output.
  sharedLog.threshold = 1000;
  if (command.action == Action::protocol) {
    out << protocolJson();
    return exitDone;
  }
  // Named and loaded exactly as the server does, so both see the same record.
  const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  Data data(storeBaseName, "", *store);
  vorn::TokenTable table(data, data.takeLoadedLeases());
  if (command.action == Action::show) {
    table.read(false, [&](const vorn::LeaseList& leases) {
      writeRecordView(out, data, leases);
    });
    return exitDone;
  }
  return change(data, table, command, out, err);
}

}  // namespace vornctl
