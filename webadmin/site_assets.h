// The files the web administration's pages load besides themselves, compiled into the
// program so that nothing is fetched from elsewhere: the stylesheet. Pure.
#pragma once

#include <string>

namespace vorn::webadmin {

// The stylesheet served at /static/admin.css.
const std::string& adminStylesheet();

}  // namespace vorn::webadmin
