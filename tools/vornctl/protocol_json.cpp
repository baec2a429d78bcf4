#include "tools/vornctl/protocol_json.h"

#include <nlohmann/json.hpp>

#include "app/fixed_texts.h"
#include "http/protocol_words.h"
#include "state/profile.h"
#include "tokens/grant_text.h"

namespace vornctl {

std::string protocolJson() {
  const vorn::Profile& p = vorn::profile();
  // Kept in insertion order: paths and words first, then the texts, then the numbers.
  nlohmann::ordered_json object;
  object["tokenPathPrefix"] = p.tokenPathPrefix();
  object["probePath"] = p.probePath();
  object["renewMethod"] = renewMethod;
  object["grantMethod"] = grantMethod;
  object["returnMethod"] = returnMethod;
  object["computerKey"] = computerKey;
  object["loginKey"] = loginKey;
  object["tokenIdKey"] = tokenIdKey;
  object["appVersionKey"] = appVersionKey;
  object["grantTag"] = p.grantTag();
  object["renewalTag"] = p.renewalTag();
  object["serverVersion"] = serverVersion;
  object["managedSoftwareName"] = p.managedSoftwareName();
  // Widened: a std::uint8_t would be taken for a character elsewhere, keep it a number.
  object["tokenType"] = static_cast<int>(p.tokenType());
  object["tokenTypeName"] = p.tokenTypeName(p.tokenType());
  object["leaseHours"] = static_cast<int>(p.leaseHours());
  object["renewalSeconds"] = p.renewalSeconds();
  object["encodingParameters"] = {p.encodingOffset(), p.encodingStep()};
  return object.dump(2) + "\n";
}

}  // namespace vornctl
