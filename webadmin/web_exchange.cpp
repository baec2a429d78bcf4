/*
 * Finds the first field with a matching key by a straight scan; a missing name and an empty value
 * both give "".
 */
#include "webadmin/web_exchange.h"

namespace vorn::webadmin {

std::string fieldValue(const Fields& fields, const std::string& name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return "";
}

}  // namespace vorn::webadmin
