/*
 * Checks the role table one action at a time for each role. It also checks that every role name
 * parses back to its role while near misses do not.
 */
#include "webadmin/admin_role.h"

#include <gtest/gtest.h>

namespace vorn::webadmin {
namespace {

TEST(AdminRole, EachRoleMayExactlyItsActions) {
  struct Case {
    Role role;
    bool view, freeToken, changeSettings, manageAccounts;
  } cases[] = {
      {Role::viewer, true, false, false, false},
      {Role::operator_, true, true, false, false},
      {Role::admin, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(roleName(c.role));
    EXPECT_EQ(roleMay(c.role, Action::view), c.view);
    EXPECT_EQ(roleMay(c.role, Action::freeToken), c.freeToken);
    EXPECT_EQ(roleMay(c.role, Action::changeSettings), c.changeSettings);
    EXPECT_EQ(roleMay(c.role, Action::manageAccounts), c.manageAccounts);
  }
}

TEST(AdminRole, NamesReadBackAndNothingElseIsARole) {
  for (Role r : {Role::viewer, Role::operator_, Role::admin}) {
    Role read = Role::viewer;
    EXPECT_TRUE(parseRole(roleName(r), read));
    EXPECT_EQ(read, r);
  }
  Role read = Role::viewer;
  // The near misses are empty, wrong case, a trailing space, an unknown name, and the enumerator's
  // spelling "operator_" instead of "operator".
  for (const char* text : {"", "Admin", "admin ", "root", "operator_"}) {
    EXPECT_FALSE(parseRole(text, read)) << text;
  }
}

}  // namespace
}  // namespace vorn::webadmin
