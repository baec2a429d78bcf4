/*
 * Turns a pool's settings into the JSON value kept in etcd and back, and compares two settings.
 * settingsValue writes pool, date, app-version and accepted-server-ids, adding state only when it
 * is not serving. settingsOfValue returns nothing for a value that does not parse, lacks pool,
 * date or app-version, or holds a field of the wrong type. It also returns nothing for a size or
 * date that is not a whole number in range, an unknown state, or a negative size.
 */
#include "cluster/shared_settings.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace vorn::cluster {
namespace {

// A whole number within Int's range, or nothing: every server reads a pool's size and
// date alike, so no value may be rounded, wrapped or taken from true or false, as a
// plain get<Int>() would (and a fraction beyond Int's range is not even defined there).
template <typename Int>
std::optional<Int> wholeNumberOf(const nlohmann::json& number) {
  // Unsigned values are checked first, against the maximum only; for Int = int32, 3000000000 gives
  // nothing.
  if (number.is_number_unsigned()) {
    const std::uint64_t value = number.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
    return static_cast<Int>(value);
  }
  if (number.is_number_integer()) {
    const std::int64_t value = number.get<std::int64_t>();
    if (value < std::numeric_limits<Int>::min() || value > std::numeric_limits<Int>::max()) return std::nullopt;
    return static_cast<Int>(value);
  }
  // Fractions (even 5.0), booleans and strings end here as nothing.
  return std::nullopt;
}

}  // namespace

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
  // Reached only by a status outside the three enumerators.
  return "serving";
}

}  // namespace

std::string settingsValue(const SharedSettings& settings) {
  nlohmann::json value = {{"pool", settings.tokenCount},
                          {"date", settings.dateValue},
                          {"app-version", settings.requiredAppVersion},
                          {"accepted-server-ids", settings.acceptedServerIds}};
  // Leaving serving out round-trips, since settingsOfValue reads a missing state as serving.
  if (settings.status != PoolStatus::serving) value["state"] = statusName(settings.status);
  return value.dump();
}

std::optional<SharedSettings> settingsOfValue(const std::string& value) {
  try {
    const nlohmann::json json = nlohmann::json::parse(value);
    const std::optional<std::int32_t> tokenCount = wholeNumberOf<std::int32_t>(json.at("pool"));
    const std::optional<std::int64_t> dateValue = wholeNumberOf<std::int64_t>(json.at("date"));
    if (!tokenCount || !dateValue) return std::nullopt;
    SharedSettings settings;
    settings.tokenCount = *tokenCount;
    settings.dateValue = *dateValue;
    settings.requiredAppVersion = json.at("app-version").get<std::string>();
    // A missing list reads as empty.
    settings.acceptedServerIds = json.value("accepted-server-ids", std::vector<std::string>());
    const std::string status = json.value("state", std::string("serving"));
    if (status == "migrating") {
      settings.status = PoolStatus::migrating;
    } else if (status == "moved") {
      settings.status = PoolStatus::moved;
    } else if (status != "serving") {
      return std::nullopt;
    }
    // A size of -1 fits int32 but is still refused.
    if (settings.tokenCount < 0) return std::nullopt;
    return settings;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace vorn::cluster
