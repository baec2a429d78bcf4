// The settings an administrator may change, each checked completely before anything is
// touched, and carried into the server's state in one place, whether the change comes
// through a running server's channel or is written into the record of a stopped one.
//   pool            the number of tokens to lend, 0 to maxPoolSize; now
//   date            YYYY-MM-DD, the date carried into every grant; now
//   app-version     the one application version that gets tokens ('' for any); now
//   port            the TCP port, as the console's prompt accepts it; at the next start
//   address         an IPv4 address of this computer, '' for all interfaces; at the
//                   next start
//   metrics-listen  ADDRESS:PORT of the metrics scrape listener, '' for none; at the
//                   next start
//   admin-web       ADDRESS:PORT of the web administration's HTTPS listener, '' for none;
//                   at the next start
//   admin-web-cert  the PEM file of the listener's certificate (and its chain), '' for
//   admin-web-key   one the server makes itself; the key's PEM file with it; at the next
//                   start
//   usage-log-size  the size in MiB at which the usage log starts a new file; at the
//                   next start
//   usage-log-keep  how many usage log files are kept, the one written among them; at
//                   the next start
//   store           "local", or "etcd URLS --pool NAME" and how to reach etcd (the
//                   words joined by line ends, cluster/store_choice.h): where the pool
//                   is kept, in this server's own state or shared in etcd; at the next
//                   start
// Pure, apart from applySetting.
#pragma once

#include <cstdint>
#include <string>

class Data;

namespace vorn {

// The largest pool size an administrator may set.
inline constexpr std::int32_t maxPoolSize = 1000000;

// The settings record's name of the metrics listener setting.
inline constexpr char metricsListenSetting[] = "metrics-listen";
// The settings record's names of the web administration's listener and its certificate.
inline constexpr char adminWebSetting[] = "admin-web";
inline constexpr char adminWebCertSetting[] = "admin-web-cert";
inline constexpr char adminWebKeySetting[] = "admin-web-key";

// The setting names, as a sentence, for messages.
inline constexpr char settingNamesText[] =
    "pool, date, app-version, port, address, metrics-listen, admin-web, admin-web-cert, "
    "admin-web-key, usage-log-size, usage-log-keep and store";

enum class Setting {
  pool, date, appVersion, port, address, metricsListen, adminWeb, adminWebCert, adminWebKey,
  usageLogSize, usageLogKeep, store
};

struct SettingChange {
  Setting setting = Setting::pool;
  // pool: the size; date: seconds since 1970 UTC; port: the port; usage-log-size: MiB;
  // usage-log-keep: files
  std::int64_t number = 0;
  std::string text;         // app-version, address (anyAddressText for all), metrics-listen,
                            // admin-web, admin-web-cert, admin-web-key,
                            // store (as checked)
};

struct CheckedSetting {
  bool valid = false;
  SettingChange change;  // when valid
  std::string error;     // when not: one line for the administrator, naming the setting
};

// Checks `value` for the setting called `name`.
CheckedSetting checkSetting(const std::string& name, const std::string& value);

// Whether the change reaches the running server only when it starts next.
bool appliesAtNextStart(Setting setting);

// Carries `change` into `data`: the state's settings, or for metrics-listen the
// settings record (in memory; the caller saves it with Data::saveSettings).
void applySetting(Data& data, const SettingChange& change);

// Whether a change of this setting is saved in the settings record rather than the
// state record.
bool isInSettingsRecord(Setting setting);

// What the administrator is told once the change is saved: "Pool size set to 12." and
// what follows from it.
std::string describeChange(const SettingChange& change);

}  // namespace vorn
