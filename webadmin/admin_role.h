// The roles of the web administration's accounts, and what each may do: a viewer sees
// the pages; an operator also frees tokens; an admin also changes the pool size, the
// date and the required application version, and manages the accounts.
// Pure.
#pragma once

#include <string>

namespace vorn::webadmin {

enum class Role { viewer, operator_, admin };

enum class Action { view, freeToken, changeSettings, manageAccounts };

// "viewer", "operator", "admin".
const char* roleName(Role role);
// The role named `name` (exactly as roleName writes it); false for any other text.
bool parseRole(const std::string& name, Role& role);

bool roleMay(Role role, Action action);

}  // namespace vorn::webadmin
