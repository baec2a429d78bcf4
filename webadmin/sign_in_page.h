// The sign-in page: name and password, with the anti-forgery token of the sign-in form
// (request_checks.h). Pure.
#pragma once

#include <string>

namespace vorn::webadmin {

std::string signInPage(const std::string& csrfToken, const std::string& message);

}  // namespace vorn::webadmin
