/*
 * Maps roles to their names and back, and decides which actions each role may take.
 */
#include "webadmin/admin_role.h"

namespace vorn::webadmin {

const char* roleName(Role role) {
  switch (role) {
    case Role::viewer: return "viewer";
    case Role::operator_: return "operator";
    case Role::admin: return "admin";
  }
  // This is reached only for a value outside the three enumerators, and it falls back to the
  // least-privileged name.
  return "viewer";
}

bool parseRole(const std::string& name, Role& role) {
  // Compares against roleName's own output, so the two functions agree; case and spacing must
  // match exactly.
  for (Role candidate : {Role::viewer, Role::operator_, Role::admin}) {
    if (name == roleName(candidate)) {
      role = candidate;
      return true;
    }
  }
  return false;
}

// view is open to every role, freeToken to operator and admin, and the other two actions to admin
// only.
bool roleMay(Role role, Action action) {
  switch (action) {
    case Action::view: return true;
    case Action::freeToken: return role == Role::operator_ || role == Role::admin;
    case Action::changeSettings:
    case Action::manageAccounts: return role == Role::admin;
  }
  return false;
}

}  // namespace vorn::webadmin
