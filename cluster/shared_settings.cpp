#include "cluster/shared_settings.h"

#include <nlohmann/json.hpp>

namespace vorn::cluster {

bool SharedSettings::operator==(const SharedSettings& other) const {
  return tokenCount == other.tokenCount && dateValue == other.dateValue &&
         requiredAppVersion == other.requiredAppVersion &&
         acceptedServerIds == other.acceptedServerIds && status == other.status;
}

namespace {

const char* statusName(PoolStatus status) {
  switch (status) {
    case PoolStatus::serving: return "serving";
    case PoolStatus::migrating: return "migrating";
    case PoolStatus::moved: return "moved";
  }
  return "serving";
}

}  // namespace

std::string settingsValue(const SharedSettings& settings) {
  nlohmann::json value = {{"pool", settings.tokenCount},
                          {"date", settings.dateValue},
                          {"app-version", settings.requiredAppVersion},
                          {"accepted-server-ids", settings.acceptedServerIds}};
  if (settings.status != PoolStatus::serving) value["state"] = statusName(settings.status);
  return value.dump();
}

std::optional<SharedSettings> settingsOfValue(const std::string& value) {
  try {
    const nlohmann::json json = nlohmann::json::parse(value);
    SharedSettings settings;
    settings.tokenCount = json.at("pool").get<std::int32_t>();
    settings.dateValue = json.at("date").get<std::int64_t>();
    settings.requiredAppVersion = json.at("app-version").get<std::string>();
    settings.acceptedServerIds = json.value("accepted-server-ids", std::vector<std::string>());
    const std::string status = json.value("state", std::string("serving"));
    if (status == "migrating") {
      settings.status = PoolStatus::migrating;
    } else if (status == "moved") {
      settings.status = PoolStatus::moved;
    } else if (status != "serving") {
      return std::nullopt;
    }
    if (settings.tokenCount < 0) return std::nullopt;
    return settings;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace vorn::cluster
