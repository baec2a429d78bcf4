// The accounts page (admins): the accounts of this server with their roles, a form to
// add one, and for each a new role, a new password, or its removal. The changes are the
// account store's (account_store.h), as `vornctl admin-user` makes them. Pure.
#pragma once

#include <string>
#include <vector>

#include "webadmin/account_store.h"
#include "webadmin/page_frame.h"

namespace vorn::webadmin {

std::string accountsPage(const Viewer& viewer, const std::vector<Account>& accounts,
                         const std::string& message, bool messageIsError);

}  // namespace vorn::webadmin
