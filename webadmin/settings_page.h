// The settings page (admins): the pool size, the date carried into grants, and the one
// application version that gets tokens, each changed through the administrator's
// channel with the same checks and messages as `vornctl set`. Pure.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "webadmin/page_frame.h"

namespace vorn::webadmin {

// The settings this page changes, by their channel names.
bool isWebSetting(const std::string& name);

// `show` is the channel's answer to "show".
std::string settingsPage(const Viewer& viewer, const nlohmann::json& show,
                         const std::string& message, bool messageIsError);

}  // namespace vorn::webadmin
