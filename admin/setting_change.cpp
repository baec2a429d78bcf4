/*
 * Checks an administrator's setting by name, turns it into a SettingChange, writes that change
 * into Data, and describes it. checkSetting does all validation and returns either a change or a
 * one-line error. applySetting and describeChange trust the change they are given: for the store
 * setting they parse the checked text again and ignore the parse result, so they expect a change
 * that checkSetting produced. Numbers go into the state's fields; listener, web, usage-log and
 * store values go into the in-memory settings record.
 */
#include "admin/setting_change.h"

#include <optional>

#include "cluster/store_choice.h"
#include "state/date_text.h"
#include "metrics/scrape_address.h"
#include "usage/usage_log.h"
#include "state/data.h"

namespace vorn {
namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A store value's words as typed, for a message (they travel joined by line ends).
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// Digits only: no sign, no blanks, nothing after the number. Reading stops as soon as
// the value passes `largest`, so no count of digits can overflow.
std::optional<std::int64_t> wholeNumber(const std::string& text, std::int64_t largest) {
  // The empty text is not a number, so an empty pool or port is refused.
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // With largest 65535, "65536" reaches 6553 and then 65536, which exceeds the limit and is
    // refused at once; leading zeros pass, so "007" reads as 7.
    if (value > largest) return std::nullopt;
  }
  return value;
}

CheckedSetting invalid(const std::string& name, const std::string& value, const std::string& rule) {
  CheckedSetting result;
  // Gives, for example, set port: "0" is not a port number from 1 to 65535.
  result.error = "set " + name + ": " + quoted(value) + " " + rule;
  return result;
}

CheckedSetting valid(Setting setting, std::int64_t number, std::string text) {
  CheckedSetting result;
  result.valid = true;
  result.change.setting = setting;
  result.change.number = number;
  result.change.text = std::move(text);
  return result;
}

}  // namespace

CheckedSetting checkSetting(const std::string& name, const std::string& value) {
  if (name == "pool") {
    // A pool of 0 is accepted, since the lower bound is the digits-only rule.
    const std::optional<std::int64_t> size = wholeNumber(value, maxPoolSize);
    if (!size) {
      return invalid(name, value, "is not a whole number from 0 to " + std::to_string(maxPoolSize));
    }
    return valid(Setting::pool, *size, "");
  }
  if (name == "date") {
    const std::optional<std::int64_t> date = parseDate(value);
    if (!date) return invalid(name, value, "is not a date YYYY-MM-DD of a real day from 1970 to 9999");
    return valid(Setting::date, *date, "");
  }
  // Any text is taken, the empty one included, so the requirement can be cleared.
  if (name == "app-version") return valid(Setting::appVersion, 0, value);
  if (name == "port") {
    const std::optional<std::int64_t> port = wholeNumber(value, 65535);
    // The range check refuses 0, and the allowed-port check then refuses ports in the blocked
    // list.
    if (!port || *port < 1) return invalid(name, value, "is not a port number from 1 to 65535");
    if (!Data::isPortAllowed(static_cast<int>(*port))) {
      return invalid(name, value, "is a port that web browsers refuse to use; choose another");
    }
    return valid(Setting::port, *port, "");
  }
  if (name == "address") {
    // As at the console's prompt: the empty text means every interface, and the word
    // that stands for it in the record is not accepted as typed.
    if (value.empty()) return valid(Setting::address, 0, anyAddressText);
    if (value == anyAddressText || !Data::isListenAddressValid(value)) {
      return invalid(name, value, "is not an IPv4 address ('' listens on every interface)");
    }
    return valid(Setting::address, 0, value);
  }
  if (name == metricsListenSetting) {
    // The empty value is valid and turns the listener off; anything else must pass the
    // scrape-address check.
    if (!value.empty() && !isScrapeAddressValid(value)) {
      return invalid(name, value,
                     "is not ADDRESS:PORT, such as 127.0.0.1:9464 ('' turns the listener off)");
    }
    return valid(Setting::metricsListen, 0, value);
  }
  if (name == adminWebSetting) {
    if (!value.empty() && !isScrapeAddressValid(value)) {
      return invalid(name, value,
                     "is not ADDRESS:PORT, such as 127.0.0.1:8443 ('' turns the listener off)");
    }
    return valid(Setting::adminWeb, 0, value);
  }
  if (name == adminWebCertSetting || name == adminWebKeySetting) {
    // A path the server opens at its start, from wherever the service runs: relative
    // paths would depend on that folder.
    if (!value.empty() && (value.front() != '/' || value.find('\n') != std::string::npos)) {
      return invalid(name, oneLine(value),
                     "is not an absolute path of a PEM file ('' lets the server make its own)");
    }
    return valid(name == adminWebCertSetting ? Setting::adminWebCert : Setting::adminWebKey, 0,
                 value);
  }
  if (name == usageLogSizeSetting) {
    // Values from 1 to largestMegabytes are accepted; 0 fails the lower bound.
    const auto largest = static_cast<std::int64_t>(UsageLogLimits::largestMegabytes);
    const std::optional<std::int64_t> megabytes = wholeNumber(value, largest);
    if (!megabytes || *megabytes < 1) {
      return invalid(name, value, "is not a size in MiB from 1 to " + std::to_string(largest));
    }
    return valid(Setting::usageLogSize, *megabytes, "");
  }
  if (name == usageLogKeepSetting) {
    const std::optional<std::int64_t> files = wholeNumber(value, UsageLogLimits::mostFiles);
    if (!files || *files < 1) {
      return invalid(name, value,
                     "is not a number of files from 1 to " + std::to_string(UsageLogLimits::mostFiles));
    }
    return valid(Setting::usageLogKeep, *files, "");
  }
  if (name == cluster::storeSetting) {
    std::optional<cluster::SharedStoreChoice> choice;
    cluster::PasswordSource password;
    std::string error;
    // Only the raw text is kept once it parses; the parsed choice and password are discarded here
    // and rebuilt later from that text.
    if (!cluster::parseStoreValue(value, choice, password, error)) {
      return invalid(name, oneLine(value), error);
    }
    return valid(Setting::store, 0, value);
  }
  CheckedSetting unknown;
  // A name matching no branch gets this error, which lists every known name.
  unknown.error = "set: unknown setting " + quoted(name) + " (the settings are " +
                  settingNamesText + ")";
  return unknown;
}

bool appliesAtNextStart(Setting setting) {
  // Only pool, date and app-version reach the running server at once; every other setting waits
  // for the next start.
  return setting != Setting::pool && setting != Setting::date && setting != Setting::appVersion;
}

bool isInSettingsRecord(Setting setting) {
  // Pool, date, app-version, port and address are absent here, so they belong to the state record.
  return setting == Setting::metricsListen || setting == Setting::adminWeb ||
         setting == Setting::adminWebCert || setting == Setting::adminWebKey ||
         setting == Setting::usageLogSize ||
         setting == Setting::usageLogKeep || setting == Setting::store;
}

void applySetting(Data& data, const SettingChange& change) {
  switch (change.setting) {
    case Setting::pool:
      // The narrowing is within range because checkSetting caps the pool at maxPoolSize and the
      // port at 65535.
      data.tokenCount = static_cast<std::int32_t>(change.number);
      break;
    case Setting::date:
      data.dateValue = change.number;
      break;
    case Setting::appVersion:
      data.requiredAppVersion = change.text;
      break;
    case Setting::port:
      data.port = static_cast<std::int32_t>(change.number);
      break;
    case Setting::address:
      data.listenAddress = change.text;
      break;
    case Setting::metricsListen:
      data.settings.set(metricsListenSetting, change.text);
      break;
    case Setting::adminWeb:
      data.settings.set(adminWebSetting, change.text);
      break;
    case Setting::adminWebCert:
      data.settings.set(adminWebCertSetting, change.text);
      break;
    case Setting::adminWebKey:
      data.settings.set(adminWebKeySetting, change.text);
      break;
    case Setting::usageLogSize:
      data.settings.set(usageLogSizeSetting, std::to_string(change.number));
      break;
    case Setting::usageLogKeep:
      data.settings.set(usageLogKeepSetting, std::to_string(change.number));
      break;
    case Setting::store: {
      std::optional<cluster::SharedStoreChoice> choice;
      cluster::PasswordSource password;
      std::string error;
      // The result is ignored because the text already parsed in checkSetting.
      cluster::parseStoreValue(change.text, choice, password, error);
      data.settings.set(cluster::storeSetting, choice ? "etcd" : "local");
      // The local store keeps the etcd settings: migrate copies the pool back from them.
      if (choice) {
        const cluster::EtcdConnection& connection = choice->connection;
        std::string endpoints;
        for (const std::string& endpoint : connection.endpoints) {
          // Endpoints are joined with commas, so two endpoints a and b give "a,b".
          endpoints += (endpoints.empty() ? "" : ",") + endpoint;
        }
        data.settings.set(cluster::storeEndpointsSetting, endpoints);
        data.settings.set(cluster::storePoolSetting, choice->poolName);
        data.settings.set(cluster::storeCaSetting, connection.caFile);
        data.settings.set(cluster::storeCertSetting, connection.certFile);
        data.settings.set(cluster::storeKeySetting, connection.keyFile);
        data.settings.set(cluster::storeUserSetting, connection.user);
        // Only a marker is written when a password was given, not the password itself; otherwise
        // the field is emptied.
        data.settings.set(cluster::storePasswordSetting,
                          password.given() ? cluster::storePasswordSetText : "");
      }
      break;
    }
  }
}

std::string describeChange(const SettingChange& change) {
  switch (change.setting) {
    case Setting::pool:
      return "Pool size set to " + std::to_string(change.number) + ".";
    case Setting::date:
      // Shows both the formatted date and the raw seconds.
      return "Date value set to " + formatDate(change.number) + " (" +
             std::to_string(change.number) + " seconds since 1970 UTC).";
    case Setting::appVersion:
      return change.text.empty()
                 ? "Required application version cleared: every version gets tokens."
                 : "Required application version set to " + change.text + ".";
    case Setting::port:
      return "Port set to " + std::to_string(change.number) + "; the server listens there from its next start.";
    case Setting::address:
      return change.text == anyAddressText
                 ? "Listening address set to all interfaces; it applies from the server's next start."
                 : "Listening address set to " + change.text + "; it applies from the server's next start.";
    case Setting::usageLogSize:
      return "The usage log starts a new file at " + std::to_string(change.number) +
             " MiB from the server's next start.";
    case Setting::usageLogKeep:
      return "The usage log keeps " + std::to_string(change.number) +
             (change.number == 1 ? " file" : " files") + " from the server's next start.";
    case Setting::store: {
      std::optional<cluster::SharedStoreChoice> choice;
      cluster::PasswordSource password;
      std::string error;
      cluster::parseStoreValue(change.text, choice, password, error);
      if (!choice) return "The pool is kept in this server's own state from its next start.";
      const cluster::EtcdConnection& connection = choice->connection;
      // TLS is judged from the first endpoint's scheme alone.
      const bool tls = connection.endpoints.front().rfind("https://", 0) == 0;
      return "The pool is kept in etcd as the shared pool " + choice->poolName +
             (tls ? ", over TLS" : "") +
             (connection.certFile.empty() ? "" : " with a client certificate") +
             (connection.user.empty() ? "" : ", as etcd's user " + connection.user) +
             ", from the server's next start.";
    }
    case Setting::metricsListen:
      return change.text.empty()
                 ? "Metrics listener turned off; it applies from the server's next start."
                 : "Metrics listener set to " + change.text + "; it applies from the server's next start.";
    case Setting::adminWeb:
      return change.text.empty()
                 ? "Web administration turned off; it applies from the server's next start."
                 : "Web administration set to https://" + change.text +
                       "/; it applies from the server's next start.";
    case Setting::adminWebCert:
      return change.text.empty()
                 ? "The web administration's certificate is the server's own from its next start."
                 : "The web administration's certificate is " + change.text +
                       " from the server's next start.";
    case Setting::adminWebKey:
      return change.text.empty()
                 ? "The web administration's key is the server's own from its next start."
                 : "The web administration's key is " + change.text + " from the server's next start.";
  }
  // Reached only for a value outside the enum.
  return "";
}

}  // namespace vorn
