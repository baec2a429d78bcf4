// The Windows vornctl's `admin-user`: the web administration and its accounts are for
// Linux only (its TLS and argon2id libraries are built for Linux alone).
#include "tools/vornctl/admin_user_command.h"

#include "tools/vornctl/run.h"
#include "tools/vornctl/vornctl_texts.h"

namespace vornctl {

int runAdminUser(const AdminUserCommand&, std::ostream&, std::ostream& err) {
  err << "vornctl: " << adminUserLinuxOnlyText << '\n';
  return exitFailed;
}

}  // namespace vornctl
