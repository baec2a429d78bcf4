// Fuzzes the state record reader: whatever bytes lie in the record file, building the
// server state from them must neither crash nor hang, and the state read must survive
// a save and a second load unchanged (the record is rewritten after every change, so
// a value that drifts on each round trip would drift on every grant).
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "state/data.h"

namespace {

const char* const storeBase = "VORN Token Server";
const char* const recordName = "vorn_token_server";

std::string describe(const Data& data) {
  std::ostringstream out;
  out << "count=" << data.tokenCount << " date=" << data.dateValue << " port=" << data.port
      << " version=" << data.requiredAppVersion.size() << "B address="
      << data.listenAddress.size() << "B leases=" << data.leases.size();
  for (const TokenLease& l : data.leases) {
    out << "\n  type=" << int(l.tokenType) << " day=" << l.dayNumber << " id="
        << l.tokenId.size() << "B hours=" << int(l.leaseHours) << " issued=" << l.issuedAt
        << " expires=" << l.expiresAt;
  }
  return out.str();
}

bool sameLease(const TokenLease& a, const TokenLease& b) {
  return a.tokenType == b.tokenType && a.leaseHours == b.leaseHours &&
         a.dayNumber == b.dayNumber && a.tokenId == b.tokenId && a.login == b.login &&
         a.ip == b.ip && a.issuedAt == b.issuedAt && a.expiresAt == b.expiresAt &&
         a.computer == b.computer && a.appVersion == b.appVersion;
}

bool sameState(const Data& a, const Data& b) {
  if (a.tokenCount != b.tokenCount || a.dateValue != b.dateValue || a.port != b.port ||
      a.requiredAppVersion != b.requiredAppVersion || a.listenAddress != b.listenAddress ||
      a.leases.size() != b.leases.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.leases.size(); ++i) {
    if (!sameLease(a.leases[i], b.leases[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  fuzzing::prepareProcess();
  fuzzing::writeRecordFile(recordName, std::string(reinterpret_cast<const char*>(bytes), size));

  Data first(storeBase, "");
  if (!first.saveState()) fuzzing::fail("the record cannot be saved", describe(first));
  Data second(storeBase, "");
  if (!sameState(first, second)) {
    fuzzing::fail("a save and a load change the state",
                  "loaded:\n" + describe(first) + "\nafter a save and a load:\n" + describe(second));
  }
  return 0;
}
