#include "cluster/shared_settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using vorn::cluster::settingsOfValue;
using vorn::cluster::SharedSettings;

TEST(SharedSettingsValue, ReadsOnlyWholeNumbersWithinRange) {
  struct Case {
    const char* name;
    std::string value;
    std::optional<std::int32_t> pool;  // nothing: the value is not a settings value
  };
  const Case cases[] = {
      {"as the server writes it", R"({"accepted-server-ids":["3f2a"],"app-version":"7.1","date":1798675200,"pool":200})",
       200},
      {"no accepted servers", R"({"app-version":"","date":0,"pool":0})", 0},
      {"a pool beyond 32 bits", R"({"app-version":"","date":0,"pool":4294967297})", std::nullopt},
      {"a pool beyond 64 bits", R"({"app-version":"","date":0,"pool":18446744073709551615})", std::nullopt},
      {"a pool beyond every integer", R"({"app-version":"","date":0,"pool":1e300})", std::nullopt},
      {"a fraction of a pool", R"({"app-version":"","date":0,"pool":2.5})", std::nullopt},
      {"a pool of true", R"({"app-version":"","date":0,"pool":true})", std::nullopt},
      {"a pool as text", R"({"app-version":"","date":0,"pool":"4"})", std::nullopt},
      {"a negative pool", R"({"app-version":"","date":0,"pool":-1})", std::nullopt},
      {"a date beyond 64 bits", R"({"app-version":"","date":18446744073709551615,"pool":4})", std::nullopt},
      {"a date beyond every integer", R"({"app-version":"","date":-1e300,"pool":4})", std::nullopt},
      {"a date of false", R"({"app-version":"","date":false,"pool":4})", std::nullopt},
      {"an application version that is a number", R"({"app-version":7,"date":0,"pool":4})", std::nullopt},
      {"accepted servers that are numbers", R"({"accepted-server-ids":[1],"app-version":"","date":0,"pool":4})",
       std::nullopt},
      {"not an object", "[4]", std::nullopt},
      {"not JSON", "pool=4", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<SharedSettings> settings;
    EXPECT_NO_THROW(settings = settingsOfValue(c.value)) << c.name;
    EXPECT_EQ(settings.has_value(), c.pool.has_value()) << c.name;
    if (settings && c.pool) {
      EXPECT_EQ(settings->tokenCount, *c.pool) << c.name;
    }
  }
}

}  // namespace
