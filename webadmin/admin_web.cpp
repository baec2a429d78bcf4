/*
 * Builds the web administration named by the admin-web setting, and wires its parts together: an
 * account store in the state records' folder, a usage history, the operations over the
 * administrator's channel, the site, and the TLS listener. `prepareAdminWeb` returns nothing when
 * the setting is empty. `start` loads the certificate, builds the host names the site accepts, and
 * starts a listener whose handler calls the site; `stop` takes the parts down in reverse order.
 */
#include "webadmin/admin_web.h"

#include "admin/admin_server.h"
#include "admin/setting_change.h"
#include "log/log.h"
#include "state/data.h"
#include "usage/usage_log.h"
#include "webadmin/admin_site.h"
#include "webadmin/admin_web_listener.h"
#include "webadmin/server_operations.h"
#include "webadmin/tls_identity.h"
#include "webadmin/usage_history.h"

namespace vorn {
namespace {

using namespace webadmin;

// The folder that holds the server's records (the accounts file lies beside them).
std::string stateFolder(const Data& data) {
  // Cuts the state record's location at its last '/': "a/b/state" gives "a/b", and a location with
  // no slash gives ".".
  const std::string record = data.store().location(data.storeName, platform::RecordKind::state);
  const std::size_t slash = record.find_last_of('/');
  return slash == std::string::npos ? "." : record.substr(0, slash);
}

class ServedAdminWeb final : public AdminWeb {
 public:
  explicit ServedAdminWeb(const Data& data)
      : data_(data),
        addressAndPort_(data.settings.value(adminWebSetting)),
        accounts_(stateFolder(data)) {}

  UsageFollower* usageFollower() override { return &history_; }

  bool start(AdminServer& channel, UsageLog* usageLog, std::string& started,
             std::string& error) override {
    // The last colon separates the port, and everything before it is the address.
    const std::size_t colon = addressAndPort_.rfind(':');
    const std::string address = addressAndPort_.substr(0, colon);
    const int port = std::stoi(addressAndPort_.substr(colon + 1));
    TlsIdentity identity;
    if (!loadTlsIdentity(data_.settings.value(adminWebCertSetting),
                         data_.settings.value(adminWebKeySetting), data_.store(), data_.storeName,
                         address, identity, error)) {
      return false;
    }
    ListenerNames names;
    const std::string suffix = ":" + std::to_string(port);
    if (address != "0.0.0.0") names.hostsWithPort.push_back(address + suffix);
    for (const std::string& name : identity.names) names.hostsWithPort.push_back(name + suffix);
    operations_ = std::make_unique<ServerOperations>(channel, usageLog, history_);
    site_ = std::make_unique<AdminSite>(names, accounts_, *operations_);
    // The handler reads `site_` on each request, so the site must exist before the listener
    // starts.
    listener_ = AdminWebListener::start(
        address, port, identity, [this](const WebRequest& request) { return site_->answer(request); },
        error);
    // On failure the site and operations are dropped, and no part is left running.
    if (!listener_) {
      site_.reset();
      operations_.reset();
      return false;
    }
    // Reads "certificate made now, SHA-256 fingerprint F" for a new certificate, or "certificate
    // SHA-256 fingerprint F" for a loaded one.
    started = "https://" + addressAndPort_ + "/, certificate " +
              (identity.madeNow ? "made now" : "") +
              (identity.madeNow ? ", " : "") + "SHA-256 fingerprint " + identity.fingerprint;
    return true;
  }

  // The listener goes first so that no pool thread still calls the site, and the site goes before
  // the operations it refers to.
  void stop() override {
    listener_.reset();
    site_.reset();
    operations_.reset();
  }

 private:
  const Data& data_;
  const std::string addressAndPort_;
  AccountStore accounts_;
  // Declared before `operations_` and `site_`, which refer to it, so it is destroyed after them;
  // it outlives `stop`.
  UsageHistory history_;
  std::unique_ptr<ServerOperations> operations_;
  std::unique_ptr<AdminSite> site_;
  std::unique_ptr<AdminWebListener> listener_;  // stopped first: it calls the site
};

}  // namespace

std::unique_ptr<AdminWeb> prepareAdminWeb(const Data& data) {
  // An empty setting means the server has no web administration.
  if (data.settings.value(adminWebSetting).empty()) return nullptr;
  return std::make_unique<ServedAdminWeb>(data);
}

}  // namespace vorn
