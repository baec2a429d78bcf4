// The web administration of the Windows build: there is none (its TLS and password
// libraries are built for Linux only), so a setting that names one is reported.
#include "webadmin/admin_web.h"

#include "admin/setting_change.h"
#include "state/data.h"

namespace vorn {
namespace {

class NoAdminWeb final : public AdminWeb {
 public:
  UsageFollower* usageFollower() override { return nullptr; }
  bool start(AdminServer&, UsageLog*, std::string&, std::string& error) override {
    error = "the web administration is not built for Windows";
    return false;
  }
  void stop() override {}
};

}  // namespace

std::unique_ptr<AdminWeb> prepareAdminWeb(const Data& data) {
  if (data.settings.value(adminWebSetting).empty()) return nullptr;
  return std::make_unique<NoAdminWeb>();
}

}  // namespace vorn
