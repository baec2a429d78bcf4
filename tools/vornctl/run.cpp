#include "tools/vornctl/run.h"

#include "admin/policy_view.h"
#include "admin/setting_change.h"
#include "app/fixed_texts.h"
#include "app/instance.h"
#include "app/served_pool.h"
#include "cluster/shared_pool.h"
#include "log/log.h"
#include "log/visible_text.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "state/policy_record.h"
#include "state/profile.h"
#include "tokens/token_table.h"
#include "tools/vornctl/admin_user_command.h"
#include "tools/vornctl/command_line.h"
#include "tools/vornctl/migrate.h"
#include "tools/vornctl/policy_command.h"
#include "tools/vornctl/policy_text.h"
#include "tools/vornctl/protocol_json.h"
#include "tools/vornctl/record_changes.h"
#include "tools/vornctl/report_command.h"
#include "tools/vornctl/server_channel.h"
#include "tools/vornctl/state_text.h"
#include "tools/vornctl/store_password.h"
#include "tools/vornctl/vornctl_texts.h"

namespace vornctl {
namespace {

using nlohmann::json;

std::string releasedText(std::size_t released, const std::string& tokenId) {
  return "Released " + std::to_string(released) + (released == 1 ? " lease" : " leases") +
         " of token identifier " + vorn::visibleText(tokenId) + ".";
}

// What follows when the pool is now smaller than the leases out, or than the seat
// policy's reservations (`reserved` tokens).
void reportShrunkPool(std::ostream& out, const vorn::SettingChange& change, std::size_t leasesOut,
                      std::uint64_t reserved) {
  if (change.setting != vorn::Setting::pool) return;
  if (leasesOut > static_cast<std::size_t>(change.number)) {
    out << leasesOut << " leases are out now: none is cut, they stay until they are returned or "
        << "run out, and no token is lent while " << change.number << " or more are out.\n";
  }
  if (reserved > static_cast<std::uint64_t>(change.number)) {
    out << "The seat policy reserves " << reserved << " tokens, more than the pool's "
        << change.number << ": its reservations are honoured in file order until the pool is "
        << "used up (vornctl policy show).\n";
  }
}

// `message`, ": " and the system's account of a failure on standard error, with the
// advice about rights only when the system refused for want of them.
int failWith(std::ostream& err, const char* message, const std::string& error, bool accessDenied) {
  err << "vornctl: " << message << ": " << vorn::visibleText(error) << '\n';
  if (accessDenied) err << "vornctl: " << rightsHintText << '\n';
  return exitFailed;
}

void printView(std::ostream& out, const json& view, bool asJson) {
  if (asJson) {
    out << view.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
  } else {
    writeStateText(out, view);
  }
}

// `policy` is the policy file read, for policy check.
int throughServer(ServerChannel& channel, const Command& command, const PolicyFileCheck& policy,
                  std::ostream& out, std::ostream& err) {
  json request;
  switch (command.action) {
    case Action::show: request = {{"command", "show"}}; break;
    // The status names the pool in force.
    case Action::status:
    case Action::policyCheck:
      request = {{"command", "status"}};
      break;
    case Action::metrics: request = {{"command", "metrics"}}; break;
    case Action::release: request = {{"command", "release"}, {"token", command.tokenId}}; break;
    case Action::set:
      request = {{"command", "set"}, {"setting", command.setting}, {"value", command.value}};
      break;
    case Action::policyLoad: request = {{"command", "policy-load"}, {"text", policy.text()}}; break;
    case Action::policyShow: request = {{"command", "policy-show"}}; break;
    case Action::help:
    case Action::protocol:
    case Action::report:
    case Action::adminUser:
      return exitDone;
    case Action::migrate:
      err << "vornctl: " << migrateWhileRunningText << '\n';
      return exitFailed;
    case Action::uninstall:
      err << "vornctl: " << uninstallWhileRunningText << '\n';
      return exitFailed;
  }
  const std::optional<json> answer = channel.ask(request);
  if (!answer) {
    err << "vornctl: " << serverSilentText << " (" << vorn::visibleText(channel.error()) << ")\n";
    return exitFailed;
  }
  if (!answer->value("ok", false)) {
    std::vector<vorn::policy::PolicyError> faults;
    for (const json& fault : answer->value("faults", json::array())) {
      faults.push_back({fault.value("line", 0), fault.value("column", 0), fault.value("message", "")});
    }
    policy.printFaults(faults, err);
    err << "vornctl: the server refused: " << vorn::visibleText(answer->value("error", "")) << '\n';
    return exitFailed;
  }
  switch (command.action) {
    case Action::show:
      printView(out, {{"server", answer->value("server", json())}, {"state", answer->value("state", json())}},
                command.json);
      return exitDone;
    case Action::status: {
      out << statusLine(*answer) << '\n';
      return answer->value("savingFailedSince", json()).is_null() ? exitDone : exitFailed;
    }
    case Action::policyCheck:
      return policy.report(answer->value("pool", std::int32_t{0}), out, err);
    case Action::policyLoad: {
      out << policy.summary(answer->value("pool", std::int32_t{0})) << '\n' << byServerText << '\n';
      // The server stores a policy before it applies it.
      return exitDone;
    }
    case Action::policyShow:
      writePolicyText(out, answer->value("policy", json::object()));
      return exitDone;
    case Action::metrics:
      out << vorn::visibleLines(answer->value("text", ""));
      return exitDone;
    case Action::release: {
      const std::size_t released = answer->value("released", std::size_t{0});
      if (released == 0) {
        err << "vornctl: no lease of token identifier " << vorn::visibleText(command.tokenId)
            << " in the running server; nothing changed.\n";
        return exitFailed;
      }
      out << releasedText(released, command.tokenId) << ' ' << byServerText << '\n';
      break;
    }
    case Action::set:
      out << vorn::visibleText(answer->value("message", "")) << '\n';
      reportShrunkPool(out, command.change, answer->value("inUse", std::size_t{0}),
                       answer->value("reserved", std::uint64_t{0}));
      out << (answer->value("nextStart", false) ? byServerForNextStartText : byServerText) << '\n';
      break;
    case Action::help:
    case Action::protocol:
    case Action::report:
    case Action::adminUser:
    case Action::migrate:
    case Action::uninstall:
      break;
  }
  if (!answer->value("saved", false)) {
    err << "vornctl: " << serverSaveFailedText << '\n';
    return exitFailed;
  }
  return exitDone;
}

int changeRecord(Data& data, vorn::TokenTable& table, const Command& command, std::ostream& out,
                 std::ostream& err) {
  const std::size_t released = applyChange(data, table, command);
  if (command.action == Action::release && released == 0) {
    err << "vornctl: no lease of token identifier " << vorn::visibleText(command.tokenId)
        << "; nothing changed.\n";
    return exitFailed;
  }
  const bool inSettingsRecord =
      command.action == Action::set && vorn::isInSettingsRecord(command.change.setting);
  const bool saved = inSettingsRecord ? data.saveSettings() : table.saveState();
  if (!saved) {
    const platform::RecordStore& store = data.store();
    return failWith(err, saveFailedText, store.lastError(), store.lastErrorIsAccessDenied());
  }
  if (const std::string copy = data.damagedRecordCopy(); !copy.empty()) {
    err << "vornctl: the record was damaged (" << vorn::visibleText(data.recordDamage())
        << "); its bytes are kept in " << vorn::visibleText(copy)
        << " and it holds what could be read of it.\n";
  }
  if (command.action == Action::release) {
    out << releasedText(released, command.tokenId) << '\n';
  } else {
    out << vorn::visibleText(vorn::describeChange(command.change)) << '\n';
    std::size_t leasesOut = 0;
    table.read(false, [&](const vorn::LeaseList& leases) { leasesOut = leases.size(); });
    reportShrunkPool(out, command.change, leasesOut,
                     table.policyInForce().rules->policy().reservedTokens());
  }
  out << inRecordText << '\n';
  return exitDone;
}

// `policy load` without a running server: the file checked against the stored pool,
// then stored for the next start, or, for a shared pool, in the pool at once.
int storeForNextStart(Data& data, vorn::TokenTable& table, const PolicyFileCheck& policy,
                      std::ostream& out, std::ostream& err) {
  std::int32_t poolSize = 0;
  table.read(false, [&](const vorn::LeaseList&) { poolSize = data.tokenCount; });
  if (policy.report(poolSize, out, err) != exitDone) return exitFailed;
  if (table.sharedPool() != nullptr) {
    // A shared pool keeps its policy in etcd, for all its servers.
    if (policy.text().size() > vorn::cluster::maxSharedPolicyBytes) {
      err << "vornctl: " << sharedPolicyTooLongText << " (" << vorn::cluster::maxSharedPolicyBytes
          << " bytes); nothing changed\n";
      return exitFailed;
    }
    table.applyPolicy(std::make_shared<const vorn::policy::SeatRules>(policy.parsed().policy, policy.text()));
    out << sharedPolicyStoredText << '\n';
    return exitDone;
  }
  if (!vorn::storePolicy(data.store(), data.storeName, policy.text())) {
    const platform::RecordStore& store = data.store();
    return failWith(err, saveFailedText, store.lastError(), store.lastErrorIsAccessDenied());
  }
  out << policyStoredText << '\n';
  return exitDone;
}

int withoutServer(const Command& command, const PolicyFileCheck& policy, std::ostream& out,
                  std::ostream& err) {
  if (command.action == Action::status || command.action == Action::metrics) {
    // Claiming the marker tells whether a server runs that the channel did not reach.
    const platform::MarkerClaim claim = isAlreadyRunning();
    if (claim.outcome == platform::MarkerClaim::Outcome::held) {
      err << "vornctl: " << serverUnreachableText << '\n';
      return exitFailed;
    }
    if (claim.outcome == platform::MarkerClaim::Outcome::failed) {
      return failWith(err, instanceUnknownText, claim.error, claim.accessDenied);
    }
    if (command.action == Action::status) {
      out << "not running\n";
    } else {
      err << "vornctl: " << noServerForMetricsText << '\n';
    }
    return exitNotRunning;
  }
  // Claiming the marker also keeps a server from starting on this state until the
  // change is saved.
  if (changesState(command.action)) {
    const platform::MarkerClaim claim = isAlreadyRunning();
    if (claim.outcome == platform::MarkerClaim::Outcome::held) {
      err << "vornctl: " << serverRunningText << '\n';
      return exitFailed;
    }
    if (claim.outcome == platform::MarkerClaim::Outcome::failed) {
      return failWith(err, instanceUnknownText, claim.error, claim.accessDenied);
    }
  }
  // Named and loaded exactly as the server does, so both see the same record.
  const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  // Removed without being read: a record that cannot be read goes all the same.
  if (command.action == Action::uninstall) {
    out << (store->remove(Data::storeNameFor(storeBaseName)) ? uninstalledText : nothingToUninstallText) << '\n';
    return exitDone;
  }
  Data data(storeBaseName, "", *store);
  // What could not be read is shown as nothing, and changed by nobody.
  if (!data.readFailure().empty()) {
    return failWith(err, recordUnreadableText, data.readFailure(),
                    data.readFailureIsAccessDenied());
  }
  if (command.action == Action::migrate) return migrate(data, out, err);
  // The leases, the pool size, the date and the required application version of a
  // shared pool are the pool's, in etcd; the rest is this server's own.
  const bool poolsOwn = command.action == Action::show || command.action == Action::release ||
                        command.action == Action::policyCheck || command.action == Action::policyLoad ||
                        command.action == Action::policyShow ||
                        (command.action == Action::set && !vorn::appliesAtNextStart(command.change.setting));
  std::unique_ptr<vorn::ServedPool> pool;
  std::unique_ptr<vorn::TokenTable> ownTable;
  try {
    if (poolsOwn) {
      pool = std::make_unique<vorn::ServedPool>(data);
    } else {
      ownTable = std::make_unique<vorn::TokenTable>(data, data.takeLoadedLeases());
    }
    vorn::TokenTable& table = pool ? pool->table() : *ownTable;
    if (command.action == Action::show) {
      table.read(false, [&](const vorn::LeaseList& leases) {
        printView(out, recordView(data, leases), command.json);
      });
      return exitDone;
    }
    if (command.action == Action::policyCheck) {
      std::int32_t poolSize = 0;
      table.read(false, [&](const vorn::LeaseList&) { poolSize = data.tokenCount; });
      return policy.report(poolSize, out, err);
    }
    if (command.action == Action::policyShow) {
      writePolicyText(out, vorn::policyView(table.policyInForce()));
      return exitDone;
    }
    if (command.action == Action::policyLoad) return storeForNextStart(data, table, policy, out, err);
    return changeRecord(data, table, command, out, err);
  } catch (const vorn::cluster::StoreFailure& e) {
    err << "vornctl: " << sharedPoolUnreadableText << ": " << vorn::visibleText(e.what()) << '\n';
    return exitFailed;
  }
}

}  // namespace

int runVornctl(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  if (arguments == std::vector<std::string>{"--version"}) {
    out << "vornctl " VORN_VERSION "\n";
    return exitDone;
  }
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
  vorn::initProfile();
  // vornctl says itself, on standard error, whether a change was saved; the server's
  // own log lines would only repeat it on standard output.
  sharedLog.threshold = 1000;
  if (command.action == Action::protocol) {
    out << protocolJson();
    return exitDone;
  }
  // The report reads the usage log's files; a running server has nothing to add.
  if (command.action == Action::report) return runReport(command.report, out, err);
  // The accounts file is changed under its own lock, server or not; a running server
  // rereads it.
  if (command.action == Action::adminUser) return runAdminUser(command.adminUser, out, err);
  PolicyFileCheck policy;
  const bool readsPolicy = command.action == Action::policyCheck || command.action == Action::policyLoad;
  if (readsPolicy && !policy.read(command.policyFile, err)) return exitFailed;
  // A file with a fault is never sent nor stored: its faults are the same everywhere.
  if (command.action == Action::policyLoad && !policy.parsed().errors.empty()) {
    policy.printFaults(policy.parsed().errors, err);
    return exitFailed;
  }
  // etcd's password goes to its own record before the settings name it, whichever way
  // the settings change; vornctl alone reads it, so it never travels the channel.
  if (command.action == Action::set && command.etcdPassword &&
      !storeEtcdPassword(*command.etcdPassword, err)) {
    return exitFailed;
  }
  ServerChannel channel;
  switch (channel.reach()) {
    case ServerChannel::Reach::connected:
      return throughServer(channel, command, policy, out, err);
    case ServerChannel::Reach::refused:
      err << "vornctl: " << channelRefusedText << " (" << vorn::visibleText(channel.error()) << ")\n";
      return exitFailed;
    case ServerChannel::Reach::noServer:
      break;
  }
  return withoutServer(command, policy, out, err);
}

}  // namespace vornctl
