// What the operator asked vornctl to do, read from the command line. Reading checks
// every argument completely, so that a command that comes out of here can be carried
// out without a further check, and a bad one is refused before anything is touched.
// Pure: no output, no state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "admin/setting_change.h"
#include "cluster/store_choice.h"
#include "tools/vornctl/report_options.h"

namespace vornctl {

enum class Action {
  help, show, status, metrics, protocol, set, release, report, migrate, policyCheck, policyLoad, policyShow,
  uninstall, adminUser
};

// `admin-user`: the web administration's accounts. Only the words' places are checked
// here; whether the name and the role are good is the accounts' own rule
// (webadmin/account_store.h), checked before anything is touched (admin_user_command.h).
struct AdminUserCommand {
  enum class What { add, passwd, role, remove, list };
  What what = What::list;
  std::string name;  // all but list
  std::string role;  // add, role: as typed
};

struct Command {
  Action action = Action::help;
  bool json = false;           // show: the state as JSON
  vorn::SettingChange change;  // set
  std::string setting;         // set: the setting's name as typed
  std::string value;           // set: the value as typed
  // set store etcd: where etcd's password comes from (nothing given: none is kept)
  std::optional<vorn::cluster::PasswordSource> etcdPassword;
  std::string tokenId;         // release
  ReportOptions report;        // report
  std::string policyFile;      // policy check, policy load: the policy's file
  AdminUserCommand adminUser;  // admin-user
};

struct ParsedCommandLine {
  bool valid = false;
  Command command;    // when valid
  std::string error;  // when not valid: one line for the operator, without a newline
};

// `arguments` are the words after the program name.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments);

// Whether the command changes the state (and so, without a running server, the record).
bool changesState(Action action);

}  // namespace vornctl
