// Fuzzes the state record reader: whatever bytes the stored record holds, building the
// server state from them must neither crash nor hang, and the state read must survive
// a save and a second load unchanged (the record is rewritten after every change, so
// a value that drifts on each round trip would drift on every grant).
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "state/data.h"

namespace {

const char* const storeBase = "VORN Token Server";
const char* const recordName = "vorn_token_server";

// The state as loaded: the settings and the leases the record held.
struct Loaded {
  explicit Loaded(platform::RecordStore& store)
      : data(storeBase, "", store), leases(data.takeLoadedLeases().toVector()) {}
  Data data;
  std::vector<vorn::TokenLease> leases;
};

std::string describe(const Loaded& loaded) {
  const Data& data = loaded.data;
  std::ostringstream out;
  out << "count=" << data.tokenCount << " date=" << data.dateValue << " port=" << data.port
      << " version=" << data.requiredAppVersion.size() << "B address="
      << data.listenAddress.size() << "B leases=" << loaded.leases.size();
  for (const vorn::TokenLease& l : loaded.leases) {
    out << "\n  type=" << int(l.tokenType) << " day=" << l.dayNumber << " id="
        << l.tokenId.size() << "B hours=" << int(l.leaseHours) << " issued=" << l.issuedAt
        << " expires=" << l.expiresAt;
  }
  return out.str();
}

bool sameLease(const vorn::TokenLease& a, const vorn::TokenLease& b) {
  return a.tokenType == b.tokenType && a.leaseHours == b.leaseHours &&
         a.dayNumber == b.dayNumber && a.tokenId == b.tokenId && a.login == b.login &&
         a.ip == b.ip && a.issuedAt == b.issuedAt && a.expiresAt == b.expiresAt &&
         a.computer == b.computer && a.appVersion == b.appVersion;
}

bool sameState(const Loaded& first, const Loaded& second) {
  const Data& a = first.data;
  const Data& b = second.data;
  if (a.tokenCount != b.tokenCount || a.dateValue != b.dateValue || a.port != b.port ||
      a.requiredAppVersion != b.requiredAppVersion || a.listenAddress != b.listenAddress ||
      first.leases.size() != second.leases.size()) {
    return false;
  }
  for (std::size_t i = 0; i < first.leases.size(); ++i) {
    if (!sameLease(first.leases[i], second.leases[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FaultStore& store = fuzzing::prepareProcess();
  store.place(recordName, platform::RecordKind::state,
              std::string(reinterpret_cast<const char*>(bytes), size));

  Loaded first(store);
  if (!first.data.saveState(first.leases)) fuzzing::fail("the record cannot be saved", describe(first));
  const Loaded second(store);
  if (!sameState(first, second)) {
    fuzzing::fail("a save and a load change the state",
                  "loaded:\n" + describe(first) + "\nafter a save and a load:\n" + describe(second));
  }
  return 0;
}
